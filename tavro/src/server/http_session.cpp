// One coroutine per connection: read a request into a parser with the
// route's limits, run its handler where the route says, write the answer,
// go on while the connection is kept alive.

#include "server/http_bodies.h"
#include "server/http_internal.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

namespace tavro::server::detail {
namespace {

// Runs `step` and each continuation its answer asks for (those on the file
// pool, where the first already runs when `on_files`), begins a file answer
// there, then resumes the waiting coroutine on its own executor with the
// outcome or the text of what a step threw.
template <typename Handler>
void run_steps(Handler handler, asio::any_io_executor files, Step step, bool on_files, Lend lend) {
  Outcome out{std::in_place, Exchange{.keep = lend.keep}};
  for (;;) {
    try {
      out->response = step();
    } catch (...) {
      out = std::unexpected(failure_text(std::current_exception()));
      break;
    }
    if (!out->response.then_on_files) break;
    step = std::move(out->response.then_on_files);
    out->response.then_on_files = nullptr;
    if (!on_files) {
      // Straight on to the file pool: the I/O thread has nothing to do in between.
      asio::post(files, [handler = std::move(handler), files, step = std::move(step), lend]() mutable {
        run_steps(std::move(handler), files, std::move(step), true, lend);
      });
      return;
    }
  }
  if (out && on_files) begin_file_answer(lend, *out);
  const auto home = asio::get_associated_executor(handler);
  asio::post(home, [handler = std::move(handler), out = std::move(out)]() mutable {
    std::move(handler)(std::move(out));
  });
}

// `step` on `pool`, then its continuations on the file pool, awaited as one
// operation: one hop off the I/O thread and one back, however many steps.
template <typename Token>
auto async_steps(asio::any_io_executor pool, asio::any_io_executor files, Step step, Lend lend, Token&& token) {
  return asio::async_initiate<Token, void(Outcome)>(
      [](auto handler, asio::any_io_executor pool, asio::any_io_executor files, Step step, Lend lend) {
        const bool on_files = pool == files;
        asio::post(pool, [handler = std::move(handler), files = std::move(files), step = std::move(step), on_files,
                          lend]() mutable {
          run_steps(std::move(handler), std::move(files), std::move(step), on_files, lend);
        });
      },
      token, std::move(pool), std::move(files), std::move(step), lend);
}

// Lends the socket for the start of a file answer (not for HEAD, which has
// no body to begin). The caller clears `conn.lent` once the job is back.
Lend lend_socket(Conn& conn, unsigned version, bool keep, bool head_only) {
  Lend lend;
  lend.version = version;
  lend.keep = keep && !conn.stopping;
  if (head_only) return lend;
  auto& socket = conn.stream.socket();
  if (!make_non_blocking(socket)) return lend;
  lend.socket = socket.native_handle();
  conn.lent = true;
  return lend;
}

// The exchange a pool job's outcome gives; a step that threw is answered 500.
void take_outcome(Exchange& exchange, Outcome answer) {
  if (answer) {
    exchange = std::move(*answer);
    return;
  }
  log::error(kTarget, "request failed: {}", answer.error());
  exchange.response = plain(500, "server error");
}

Step held(Step step, std::shared_ptr<AnswerShare> share);

// A finished answer takes its room in the answer budget, where it was made;
// one that finds none is answered 503 instead. An answer still to be
// finished takes it when it is.
void take_room(Response& response, const std::shared_ptr<AnswerShare>& share) {
  if (response.then_on_files) {
    response.then_on_files = held(std::move(response.then_on_files), share);
  } else if (!share->hold(response)) {
    response = busy();
  }
}

Step held(Step step, std::shared_ptr<AnswerShare> share) {
  return [step = std::move(step), share = std::move(share)] {
    Response response = step();
    take_room(response, share);
    return response;
  };
}

// Runs the route's handler where the route says, and what its answer asks
// of the file pool after it.
asio::awaitable<Outcome> run_handler(Server& server, const Router::Route& route, Request request, Lend lend,
                                     std::shared_ptr<AnswerShare> share) {
  const Handler* handler = &route.handler;
  if (route.runs == Runs::Inline) {
    Outcome answer{std::in_place, Exchange{.keep = lend.keep}};
    try {
      answer->response = (*handler)(request);
      take_room(answer->response, share);
    } catch (...) {
      answer = std::unexpected(failure_text(std::current_exception()));
    }
    co_return answer;
  }
  asio::any_io_executor files = server.rt.files.ctx.get_executor();
  asio::any_io_executor pool = route.runs == Runs::Api ? server.rt.api.ctx.get_executor() : files;
  Step job = held([handler, request = std::move(request)] { return (*handler)(request); }, std::move(share));
  auto answer = co_await async_steps(std::move(pool), std::move(files), std::move(job), lend, asio::use_awaitable);
  co_return answer;
}

// Reads the rest of a buffered body by `due`. The stream's own timer would
// close the socket and leave no way to answer 408: this one only cancels.
asio::awaitable<std::pair<error_code, bool>> read_body_by(Conn& conn, beast::flat_buffer& buffer,
                                                          http::request_parser<BudgetedBody>& body,
                                                          std::size_t most_unparsed, steady_clock::time_point due) {
  struct Watch {
    explicit Watch(const asio::any_io_executor& conn) : timer(conn) {}
    asio::steady_timer timer;
    bool done = false;
    bool late = false;
  };
  auto watch = std::make_shared<Watch>(conn.stream.get_executor());
  auto& socket = conn.stream.socket();
  conn.stream.expires_never();
  watch->timer.expires_at(due);
  watch->timer.async_wait([watch, &socket](const error_code& e) {
    if (e || watch->done) return;
    watch->late = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  const error_code ec = co_await read_rest(conn.stream, buffer, body, most_unparsed);
  watch->done = true;
  watch->timer.cancel();
  co_return std::pair{ec, watch->late};
}

// What a request's Transfer-Encoding leaves of its framing: 0 when there is
// none or it is chunked alone; 400 when the body's end is unknown (the list
// does not end in chunked, names it twice, or is no list: a line fold can
// join a word to it), so reading on would take the body for the next
// request; 501 when a coding before chunked is one the server does not
// decode.
unsigned coding_refusal(const http::request_header<>& head, bool chunked) {
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return 0;
  bool ends_chunked = false;
  int chunked_count = 0;
  bool unknown = false;
  for (auto field = first; field != last; ++field) {
    if (!coding_list_well_formed(field->value())) return 400;
    for (const auto& coding : http::ext_list(field->value())) {
      ends_chunked = beast::iequals(coding.first, "chunked");
      if (ends_chunked) {
        ++chunked_count;
      } else {
        unknown = true;
      }
    }
  }
  if (!chunked || !ends_chunked || chunked_count != 1) return 400;
  return unknown ? 501 : 0;
}

// Notes where the connection is, for making room.
void enter(Conn& conn, Phase phase) {
  if (conn.phase.load(std::memory_order_relaxed) == phase) return;
  conn.phase_since.store(steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  conn.phase.store(phase, std::memory_order_relaxed);
}

// The answer to a request that cannot be read on, after which the
// connection is closed.
asio::awaitable<void> refuse(Server& server, Conn& conn, unsigned status, std::string_view text) {
  Exchange refusal{plain(status, std::string(text))};
  co_await write_response(server, conn, std::move(refusal), 11, false, false);
}

}  // namespace

// `slot` is only held: the frame's end gives it back.
asio::awaitable<void> session(std::shared_ptr<Server> server, std::shared_ptr<Conn> conn,
                              [[maybe_unused]] ConnectionSlot slot) {
  auto& stream = conn->stream;
  const auto& limits = server->limits;
  beast::flat_buffer buffer;
  bool fresh = true;  // no byte came yet
  for (;;) {
    enter(*conn, fresh ? Phase::Fresh : Phase::Idle);
    if (conn->stopping || conn->evicted) break;
    if (buffer.size() == 0) {
      auto wait = limits.first_byte_timeout;
      if (!fresh) {
        wait = server->crowded() ? std::min(limits.idle_timeout, limits.crowded_idle_timeout) : limits.idle_timeout;
      }
      stream.expires_after(wait);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
      if (ec) break;  // closed, idle for too long, made room or the shutdown closed it
      buffer.commit(n);
    }
    fresh = false;
    enter(*conn, Phase::Head);

    RequestParser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    // The route decides the body's limit once the header is known.
    parser.body_limit(boost::none);
    // The whole head, from its first byte: a client that trickles it holds
    // its place only so long.
    stream.expires_after(limits.header_timeout);
    {
      const error_code ec = co_await read_head(stream, buffer, parser, limits.header_limit);
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await refuse(*server, *conn, 431, "request header too large");
        } else if (malformed(ec)) {
          co_await refuse(*server, *conn, 400, "bad request");
        }
        break;
      }
    }
    enter(*conn, Phase::Busy);
    if (const unsigned refusal = coding_refusal(parser.get(), parser.chunked())) {
      co_await refuse(*server, *conn, refusal, refusal == 501 ? "transfer coding not supported" : "bad request");
      break;
    }
    const auto started = steady_clock::now();
    const auto& head = parser.get();
    const unsigned version = head.version() == 10 ? 10 : 11;
    Request request;
    request.method = std::string(head.method_string());
    split_target(head.target(), request.path, request.query);
    request.headers.reserve(8);
    for (const auto& field : head) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    request.peer = conn->peer;
    const std::string method = request.method;
    const std::string path = request.path;
    const bool head_only = method == "HEAD";

    const bool keep_alive = head.keep_alive();
    auto answer_share = std::make_shared<AnswerShare>(server, conn->host);
    Exchange exchange;
    exchange.keep = keep_alive;
    const auto match = server->router.match(method, path);
    if (match.route && match.route->streamed.begin) {
      request.param = match.param;
      exchange = co_await stream_body(*server, conn, *match.route, std::move(request), parser, buffer);
      exchange.keep = exchange.keep && keep_alive;
    } else {
      const std::size_t limit = match.route ? match.route->body_limit : 64 * 1024;
      RequestParser<BudgetedBody> body(std::move(parser));
      body.body_limit(limit);
      bool read_ok = true;
      // Answers without reading the body on; the connection closes after it.
      const auto unread = [&](Response response) {
        exchange.response = std::move(response);
        exchange.keep = false;
        read_ok = false;
      };
      BodyShare share(*server, conn->host);
      body.get().body().share = &share;
      // The header was parsed under the default limit; a stated length is
      // judged here, a chunked body by the parser as it arrives.
      const auto length = body.content_length();
      if (length && *length > limit) {
        unread(plain(413, "request body too large"));
      } else if (!body.is_done()) {
        if (expects_continue(body.get()) && !match.allow && !co_await send_continue(*server, *conn)) break;
        const auto due = steady_clock::now() + body_time(limits, length ? *length : limit);
        auto [ec, late] = co_await read_body_by(*conn, buffer, body, limits.header_limit, due);
        if (ec && share.refused) {
          // The rest of the body is still on the wire.
          unread(busy());
        } else if (late) {
          unread(plain(408, "request body too slow"));
        } else if (ec == http::error::body_limit) {
          unread(plain(413, "request body too large"));
        } else if (malformed(ec)) {
          // A chunk size past 64 bits, a bad chunk, a trailer field too long.
          unread(plain(400, "bad request"));
        } else if (ec) {
          break;
        }
      }
      if (read_ok && match.allow) {
        exchange.response = plain(405);
        exchange.response.headers.push_back({"Allow", *match.allow});
      } else if (read_ok) {
        request.body = std::move(body.get().body().bytes);
        request.param = match.param;
        const Lend lend = lend_socket(*conn, version, exchange.keep, head_only);
        auto answer = co_await run_handler(*server, *match.route, std::move(request), lend, answer_share);
        conn->lent = false;
        take_outcome(exchange, std::move(answer));
      }
    }
    if (exchange.response.then_on_files && !exchange.closed) {
      Step next = std::move(exchange.response.then_on_files);
      asio::any_io_executor files = server->rt.files.ctx.get_executor();
      const Lend lend = lend_socket(*conn, version, exchange.keep, head_only);
      auto answer = co_await async_steps(files, files, std::move(next), lend, asio::use_awaitable);
      conn->lent = false;
      take_outcome(exchange, std::move(answer));
    }
    if (log::enabled(log::Level::Info, kTarget)) {
      log::info(kTarget, "{}", access_line(method, path, exchange.response.status, steady_clock::now() - started));
    }
    if (exchange.closed) break;
    const bool keep = exchange.keep && !conn->stopping && !conn->evicted;
    if (!co_await write_response(*server, *conn, std::move(exchange), version, head_only, keep)) break;
    if (!keep) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace tavro::server::detail
