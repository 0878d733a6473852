#pragma once
// Reading requests into Beast's parsers, step by step in the connection's
// own coroutine rather than inside Beast's composed reads: what a parser
// throws is caught here and becomes an error, so it can neither skip the
// end of the session nor reach an I/O thread's run loop.

#include "server/http_internal.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace tavro::server::detail {

namespace http = beast::http;

// The longest field name or value Beast's field store takes: it keeps a
// field's offsets in 16 bits, and throws for a longer one.
constexpr std::size_t kLongestField = std::numeric_limits<std::uint16_t>::max() - 2;

// A request parser that refuses a field too long to store before storing
// it: in the head with header_limit (answered 431), in a chunked body's
// trailer with bad_field.
template <class Body>
class RequestParser : public http::request_parser<Body> {
 public:
  RequestParser() = default;
  // Takes over a parser whose head is read, for its body.
  template <class Other>
  explicit RequestParser(RequestParser<Other>&& head)
      : http::request_parser<Body>(static_cast<http::request_parser<Other>&&>(head)) {}

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > kLongestField || value.size() > kLongestField) {
      ec = this->is_header_done() ? http::error::bad_field : http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

// The most one read asks the socket for.
constexpr std::size_t kReadBytes = 64 * 1024;

// Drops the empty lines a client may send before a request line; false
// while what is buffered could still be the start of one ("\r" alone).
inline bool skip_empty_lines(beast::flat_buffer& buffer) {
  for (;;) {
    const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (held.starts_with("\r\n")) {
      buffer.consume(2);
      continue;
    }
    return held != "\r";
  }
}

// One step of reading a request into `parser`, as Beast's read_some does:
// parses what is buffered and reads more while the parser needs it. Gives
// the parser's error (need_buffer when a buffer body is full),
// end_of_stream when the peer closed before a request began, the socket's
// error, header_limit (in the head) or bad_chunk (in a chunked body) when
// more than `most_unparsed` bytes wait for the parser, or bad_field when the
// parser threw.
template <class Parser>
asio::awaitable<error_code> read_some(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                      std::size_t most_unparsed) {
  bool wanted_more = false;  // the last parse needed more bytes
  for (;;) {
    bool parse = buffer.size() > 0;
    if (parse && !parser.got_some()) parse = skip_empty_lines(buffer) && buffer.size() > 0;
    // Beast 1.81 asserts when a chunked body's last chunk is parsed again
    // with fewer than five bytes buffered; whatever is left of a chunked
    // body at a chunk's head is never shorter, so wait for them.
    if (parse && wanted_more && parser.is_header_done() && parser.chunked() && buffer.size() < 5) parse = false;
    if (parse) {
      error_code ec;
      try {
        buffer.consume(parser.put(buffer.data(), ec));
      } catch (const std::exception& e) {
        log::warn(kTarget, "request refused: {}", e.what());
        co_return http::error::bad_field;
      }
      if (ec != http::error::need_more) co_return ec;
      wanted_more = true;
      if (buffer.size() > most_unparsed) {
        co_return parser.is_header_done() ? error_code(http::error::bad_chunk) : error_code(http::error::header_limit);
      }
    }
    // What the buffer already has room for, as Beast's own reads take, so
    // that a head trickled in does not make every buffer large.
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, kReadBytes)), use_tuple);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      error_code end;
      try {
        parser.put_eof(end);
      } catch (const std::exception& e) {
        log::warn(kTarget, "request refused: {}", e.what());
        co_return http::error::bad_field;
      }
      co_return end;
    }
    if (ec) co_return ec;
  }
}

// Reads a request's head (empty lines before it are skipped); the body is
// left buffered.
template <class Parser>
asio::awaitable<error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                      std::size_t most_unparsed) {
  parser.eager(false);
  while (!parser.is_header_done()) {
    const error_code ec = co_await read_some(stream, buffer, parser, most_unparsed);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// Reads the rest of a request whose head is read.
template <class Parser>
asio::awaitable<error_code> read_rest(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                      std::size_t most_unparsed) {
  parser.eager(true);
  while (!parser.is_done()) {
    const error_code ec = co_await read_some(stream, buffer, parser, most_unparsed);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// The request was malformed (not cut short by the peer): worth a 400.
inline bool malformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_buffer;
}

}  // namespace tavro::server::detail
