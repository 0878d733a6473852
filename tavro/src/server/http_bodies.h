#pragma once
// Request bodies as the HTTP server's files read them (only they include
// it): the buffered body's Beast type, which takes its room in the budget as
// its bytes arrive, and the streamed route's reading.

#include "server/http_internal.h"
#include "server/http_reading.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavro::server::detail {

namespace http = beast::http;

// A buffered request body that takes its room in the budget as its bytes
// arrive, never from what its head announces, so a client that announces
// much and sends little holds nothing. Its string grows by doubling, but
// never past the announced length.
struct BudgetedBody {
  struct value_type {
    std::string bytes;
    BodyShare* share = nullptr;  // set before the first byte is read
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) {
        announced_ = static_cast<std::size_t>(*length);
        if (body_.share != nullptr) body_.share->announce(*length);
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t n = beast::buffer_bytes(buffers);
      auto& bytes = body_.bytes;
      const std::size_t at = bytes.size();
      if (body_.share == nullptr || !body_.share->grow(at + n)) {
        ec = asio::error::no_buffer_space;
        return 0;
      }
      if (at + n > bytes.capacity()) {
        std::size_t room = std::max(at + n, 2 * bytes.capacity());
        if (announced_ >= at + n) room = std::min(room, announced_);
        bytes.reserve(room);
      }
      bytes.resize(at + n);
      asio::buffer_copy(asio::buffer(bytes.data() + at, n), buffers);
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t announced_ = 0;  // 0: unknown (chunked)
  };
};

// The request asks for "100 Continue" before it sends its body.
bool expects_continue(const http::request_header<>& head);

// A streamed route: the receiver is made on the API pool before any of the
// body is read, gets the pieces on the file pool, and gives the answer.
asio::awaitable<Exchange> stream_body(Server& server, std::shared_ptr<Conn> shared_conn, const Router::Route& route,
                                      Request request, RequestParser<http::empty_body>& parser,
                                      beast::flat_buffer& buffer);

}  // namespace tavro::server::detail
