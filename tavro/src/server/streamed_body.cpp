// A streamed route's body: the receiver is made before any of it is read,
// its pieces are written on the file pool while the next are read, and a
// body that stalls, breaks off or is refused ends with the answer the
// receiver gives.

#include "server/http_bodies.h"
#include "server/http_internal.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <exception>
#include <vector>

namespace tavro::server::detail {
namespace {

// Body pieces of one upload waiting for the file pool; more holds the
// reading back while the disk is slower than the network.
constexpr int kPiecesInFlight = 8;
// One such piece: with the eight in flight, an upload holds at most 2.25 MiB.
constexpr std::size_t kStreamPieceBytes = 256 * 1024;

// Pieces of one streamed body on their way to the receiver. `in_flight`
// and `refused` belong to the connection's executor; the write jobs run on the
// upload's own strand of the file pool and report back by posting.
struct Pipeline {
  explicit Pipeline(const asio::any_io_executor& conn) : wake(conn), stall(conn) {}
  asio::steady_timer wake;   // cancelled whenever a job reports
  asio::steady_timer stall;  // due when the current read has waited the stall time
  int in_flight = 0;
  bool refused = false;
  bool stalled = false;
  bool reading = false;      // a read of the body is waiting
  bool body_done = false;    // no more reads: the stall watch ends
  steady_clock::time_point read_since{};  // when the current read began
  std::atomic<bool> stop{false};  // once set, later pieces are not written
};

// Waits on the connection's executor until a write job reports.
asio::awaitable<void> wait_for_job(Pipeline& pipe) {
  pipe.wake.expires_at(steady_clock::time_point::max());
  (void)co_await pipe.wake.async_wait(use_tuple);  // a cancel is the wake-up
}

// Ends a streamed body's read once it has waited the stall time for bytes.
// One timer for the whole body, moved on only when it falls due, so a read
// costs no timer operation; time spent waiting for the disk does not count.
void watch_stall(const std::shared_ptr<Pipeline>& pipe, const std::shared_ptr<Conn>& conn,
                 std::chrono::milliseconds stall) {
  pipe->stall.expires_at(pipe->read_since + stall);
  pipe->stall.async_wait([pipe, conn, stall](const error_code& e) {
    if (e || pipe->body_done) return;
    const auto now = steady_clock::now();
    if (!pipe->reading || now - pipe->read_since < stall) {
      if (!pipe->reading) pipe->read_since = now;
      watch_stall(pipe, conn, stall);
      return;
    }
    pipe->stalled = true;
    error_code ignored;
    conn->stream.socket().cancel(ignored);
  });
}

}  // namespace

bool expects_continue(const http::request_header<>& head) {
  const auto expect = head[http::field::expect];
  return head.version() >= 11 && beast::iequals(expect, "100-continue");
}

asio::awaitable<Exchange> stream_body(Server& server, std::shared_ptr<Conn> shared_conn, const Router::Route& route,
                                      Request request, RequestParser<http::empty_body>& parser,
                                      beast::flat_buffer& buffer) {
  Conn& conn = *shared_conn;
  Exchange out;
  const bool body_pending = !parser.is_done();
  auto begin = route.streamed.begin;
  asio::any_io_executor api = server.rt.api.ctx.get_executor();
  auto prepare = [begin, request = std::move(request)] { return begin(request); };
  auto prepared = co_await on_pool(std::move(api), std::move(prepare));
  if (!prepared) {
    log::error(kTarget, "request failed: {}", prepared.error());
    out.response = plain(500, "server error");
    out.keep = false;
    co_return out;
  }
  auto& begun = *prepared;
  if (!begun) {
    out.response = std::move(begun.error());
    // The body is still on the wire.
    out.keep = !body_pending;
    co_return out;
  }
  std::shared_ptr<BodyReceiver> receiver = std::move(*begun);
  if (body_pending && expects_continue(parser.get()) && !co_await send_continue(server, conn)) {
    out.closed = true;
    co_return out;
  }

  RequestParser<http::buffer_body> body(std::move(parser));
  body.body_limit(boost::none);  // the receiver judges the size
  auto pipe = std::make_shared<Pipeline>(conn.stream.get_executor());
  auto writes = asio::make_strand(server.rt.files.ctx);
  const auto conn_executor = conn.stream.get_executor();
  // Pieces of up to kStreamPieceBytes: few hand-overs to the file pool however
  // small the socket's reads are.
  std::vector<char> chunk(kStreamPieceBytes);
  std::size_t filled = 0;
  BodyEnd end = BodyEnd::Complete;
  bool framing = false;  // the body ended on a framing error, not a broken connection
  // Our own timer rather than the stream's, which would close the socket
  // and leave no way to say that the body stalled.
  conn.stream.expires_never();
  pipe->read_since = steady_clock::now();
  watch_stall(pipe, shared_conn, route.streamed.stall_timeout);
  bool more = !body.is_done();
  while (more) {
    body.get().body().data = chunk.data() + filled;
    body.get().body().size = chunk.size() - filled;
    pipe->reading = true;
    pipe->read_since = steady_clock::now();
    error_code ec = co_await read_some(conn.stream, buffer, body, server.limits.header_limit);
    pipe->reading = false;
    if (ec == http::error::need_buffer) ec = {};
    filled = chunk.size() - body.get().body().size;
    if (pipe->stalled) {
      end = BodyEnd::Stalled;
    } else if (ec && ec != http::error::partial_message) {
      end = BodyEnd::Interrupted;
      // The client can still read the answer to a body it framed badly.
      framing = malformed(ec);
    }
    // A client that stopped sending before the framed end (partial_message)
    // may still read: the receiver sees the short count and answers it.
    more = !ec && !pipe->stalled && !body.is_done();
    // What arrived goes on even when the body ends early, so the receiver
    // always has every byte that came.
    if (filled == 0 || (more && filled < chunk.size())) continue;
    while (pipe->in_flight >= kPiecesInFlight && !pipe->refused) co_await wait_for_job(*pipe);
    if (pipe->refused) break;
    ++pipe->in_flight;
    chunk.resize(filled);
    asio::post(writes, [pipe, receiver, conn_executor, piece = std::move(chunk)] {
      bool ok = false;
      if (!pipe->stop.load()) {
        try {
          ok = receiver->write(piece);
        } catch (...) {
          log::error(kTarget, "body write failed: {}", failure_text(std::current_exception()));
        }
      }
      if (!ok) pipe->stop.store(true);
      asio::post(conn_executor, [pipe, ok] {
        --pipe->in_flight;
        if (!ok) pipe->refused = true;
        pipe->wake.cancel();
      });
    });
    chunk = std::vector<char>(kStreamPieceBytes);
    filled = 0;
  }
  pipe->body_done = true;
  pipe->stall.cancel();
  while (pipe->in_flight > 0) co_await wait_for_job(*pipe);
  if (pipe->refused) end = BodyEnd::Refused;

  asio::any_io_executor finish_on = writes;
  auto finish = [receiver, end] { return receiver->finish(end); };
  auto answer = co_await on_pool(std::move(finish_on), std::move(finish));
  if (!answer) {
    log::error(kTarget, "request failed: {}", answer.error());
    answer = plain(500, "server error");
  }
  out.response = std::move(*answer);
  out.keep = out.keep && end == BodyEnd::Complete && body.is_done();
  out.closed = end == BodyEnd::Interrupted && !framing;
  co_return out;
}

}  // namespace tavro::server::detail
