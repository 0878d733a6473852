// Writing answers: heads byte for byte as Beast writes them, the file
// pool's start of a file answer, file bodies sent from their descriptor
// with the file pool reading ahead (read and written where the file system
// cannot send), and streamed sources.

#include "server/http_internal.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

namespace tavro::server::detail {

namespace http = beast::http;

namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;
// One sendfile call at most, before the other connections of the I/O thread
// get their turn; small enough that a request waiting behind it is not held
// up noticeably, large enough that a stream costs few calls.
constexpr std::size_t kSliceBytes = 512 * 1024;
// What the file pool sends of a file answer right after opening it: a
// typical range whole, so that it needs no turn of the I/O thread.
constexpr std::size_t kFirstPieceBytes = 1024 * 1024;
// How far ahead of the sending the file pool asks for a file's pages.
constexpr std::uint64_t kReadAheadBytes = 4 * 1024 * 1024;

}  // namespace

Response plain(unsigned status, std::string body) {
  Response r;
  r.status = status;
  if (!body.empty()) {
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(body);
  }
  return r;
}

Response busy() {
  Response r = plain(503, "server busy: try again later");
  r.headers.push_back({"Retry-After", std::string(kRetryAfterSeconds)});
  return r;
}

namespace {

template <typename Body>
void fill_head(http::response<Body>& message, const Response& response, unsigned version, bool keep) {
  message.version(version);
  message.result(response.status);
  if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
  for (const auto& h : response.headers) message.insert(h.name, h.value);
  message.keep_alive(keep);
}

bool has_no_body(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The head of an answer whose body is written apart from it, byte for byte
// as Beast writes it, with `length` as its Content-Length.
std::string head_bytes(const Response& response, unsigned version, bool keep, std::uint64_t length) {
  http::response<http::empty_body> message;
  fill_head(message, response, version, keep);
  if (!has_no_body(response.status)) message.content_length(length);
  http::response_serializer<http::empty_body> serializer(message);
  serializer.split(true);
  std::string out;
  error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// A failed write of an answer body: a client that went away is no failure
// of ours; anything else is the file's.
void note_send_failure(int error) {
  if (error != EPIPE && error != ECONNRESET && error != ENOTCONN && error != EBADF) {
    log::error(kTarget, "answer body failed: {}", std::strerror(error));
  }
}

// Writes what the socket takes at once of the head's unsent bytes, without
// waiting; false when the connection broke. `more`: the body's first bytes
// follow at once, so the head waits to leave in the same packet as them.
bool send_head(int socket, Exchange& out, bool more) {
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  while (out.head_sent < out.head.size()) {
    const ssize_t n = ::send(socket, out.head.data() + out.head_sent, out.head.size() - out.head_sent, flags);
    if (n > 0) {
      out.head_sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) note_send_failure(errno);
    return false;
  }
  return true;
}

}  // namespace

void begin_file_answer(const Lend& lend, Exchange& out) {
  auto& response = out.response;
  if (lend.socket < 0 || !response.file) return;
  try {
    out.head = head_bytes(response, lend.version, lend.keep, response.stream_length);
  } catch (...) {
    return;  // the I/O thread writes the whole answer, or reports why it cannot
  }
  const std::uint64_t length = response.stream_length;
  if (!send_head(lend.socket, out, length > 0)) {
    out.closed = true;
    return;
  }
  if (out.head_sent < out.head.size() || length == 0) return;
  off_t offset = static_cast<off_t>(response.file->start);
  const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFirstPieceBytes));
  ssize_t sent = 0;
  do {
    sent = ::sendfile(lend.socket, response.file->file.get(), &offset, piece);
  } while (sent < 0 && errno == EINTR);
  if (sent > 0) {
    out.body_sent = static_cast<std::uint64_t>(sent);
    return;
  }
  if (sent == 0) {
    out.closed = true;  // the file ended before the announced length
    return;
  }
  // The I/O thread waits for room, or reads and writes a file that cannot
  // be sent from its descriptor.
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINVAL || error == ENOSYS) return;
  note_send_failure(error);
  out.closed = true;
}

bool make_non_blocking(tcp::socket& socket) {
  error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  return !ec;
}

namespace {

// Each piece read on the file pool, then written: bodies that are no file
// (and files that cannot be sent from their descriptor). `read(buffer,
// done)` fills the front of the buffer with the bytes that follow the
// `done` bytes sent so far and gives how many it wrote.
template <typename Read>
asio::awaitable<bool> read_and_write(Server& server, Conn& conn, Read read, std::uint64_t length) {
  auto buffer = std::make_shared<std::vector<char>>(kPieceBytes);
  std::uint64_t done_bytes = 0;
  while (done_bytes < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done_bytes, buffer->size()));
    asio::any_io_executor files = server.rt.files.ctx.get_executor();
    auto job = [read, buffer, want, done_bytes] { return read(std::span<char>(buffer->data(), want), done_bytes); };
    auto done = co_await on_pool(std::move(files), std::move(job));
    if (!done) log::error(kTarget, "answer body failed: {}", done.error());
    if (!done || !*done || **done == 0 || **done > want) {
      // The announced length can no longer be met: only closing tells the client.
      co_return false;
    }
    const std::size_t got = **done;
    conn.stream.expires_after(server.limits.write_timeout);
    auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(buffer->data(), got), use_tuple);
    if (ec) co_return false;
    done_bytes += got;
  }
  co_return true;
}

// The write timeout of a wait for room in the socket: the stream's own
// timer only covers Beast's operations. `round` makes a timer that fired
// for an earlier wait harmless.
struct WriteWait {
  explicit WriteWait(const asio::any_io_executor& conn) : timer(conn) {}
  asio::steady_timer timer;
  std::uint64_t round = 0;
  bool timed_out = false;
};

// Waits until the socket takes more bytes; false when the client did not
// read for the write timeout or the connection was closed meanwhile.
asio::awaitable<bool> wait_writable(Server& server, Conn& conn, const std::shared_ptr<WriteWait>& wait) {
  auto& socket = conn.stream.socket();
  const std::uint64_t round = ++wait->round;
  wait->timer.expires_after(server.limits.write_timeout);
  wait->timer.async_wait([wait, round, &socket](const error_code& e) {
    if (e || round != wait->round) return;
    wait->timed_out = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
  ++wait->round;
  wait->timer.cancel();
  co_return !ec && !wait->timed_out;
}

// Tells the file pool to read the window ahead into the page cache, so the
// I/O thread's sendfile finds it there instead of waiting for the disk.
void read_ahead(Server& server, const std::shared_ptr<FileBody>& body, std::uint64_t from, std::uint64_t length) {
  asio::post(server.rt.files.ctx, [body, from, length] {
    // Only advice: a file system that ignores it is read on demand.
    (void)::posix_fadvise(body->file.get(), static_cast<off_t>(from), static_cast<off_t>(length),
                          POSIX_FADV_WILLNEED);
  });
}

// Sends `length` bytes of the file from its start offset straight from the
// descriptor: as much as the socket takes, then an asynchronous wait for
// room, so a client that reads slowly or not at all holds no thread. Each
// call is bounded and followed by a yield, so the other connections of
// this I/O thread get their turn between slices.
asio::awaitable<bool> send_file(Server& server, Conn& conn, std::shared_ptr<FileBody> body, std::uint64_t from,
                                std::uint64_t length) {
  auto& socket = conn.stream.socket();
  if (!make_non_blocking(socket)) co_return false;
  const int in = body->file.get();
  const std::uint64_t end = from + length;
  off_t offset = static_cast<off_t>(from);
  std::uint64_t warmed = from;
  auto wait = std::make_shared<WriteWait>(conn.stream.get_executor());
  auto left = [&] { return end - static_cast<std::uint64_t>(offset); };
  while (left() > 0) {
    if (warmed < end && warmed < static_cast<std::uint64_t>(offset) + kReadAheadBytes) {
      const std::uint64_t window = std::min<std::uint64_t>(end - warmed, kReadAheadBytes);
      read_ahead(server, body, warmed, window);
      warmed += window;
    }
    const auto slice = static_cast<std::size_t>(std::min<std::uint64_t>(left(), kSliceBytes));
    const ssize_t sent = ::sendfile(socket.native_handle(), in, &offset, slice);
    if (sent > 0) {
      co_await asio::post(conn.stream.get_executor(), asio::use_awaitable);
      // The shutdown may have closed the connection meanwhile.
      if (!socket.is_open()) co_return false;
      continue;
    }
    if (sent == 0) co_return false;  // the file ended before the announced length
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (!co_await wait_writable(server, conn, wait)) co_return false;
      continue;
    }
    if (error == EINVAL || error == ENOSYS) {
      // This file system cannot hand pages to a socket: read and write.
      const auto from = static_cast<std::uint64_t>(offset);
      auto read = [body, from](std::span<char> into, std::uint64_t done) -> std::expected<std::size_t, std::string> {
        for (;;) {
          const ssize_t got = ::pread(body->file.get(), into.data(), into.size(), static_cast<off_t>(from + done));
          if (got >= 0) return static_cast<std::size_t>(got);
          if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
        }
      };
      co_return co_await read_and_write(server, conn, std::move(read), left());
    }
    note_send_failure(error);
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<bool> write_response(Server& server, Conn& conn, Exchange answer, unsigned version, bool head_only,
                                     bool keep) {
  auto& stream = conn.stream;
  auto& response = answer.response;
  const bool streamed = response.stream || response.file;
  if (!head_only && !streamed) {
    http::response<http::string_body> message;
    fill_head(message, response, version, keep);
    message.body() = std::move(response.body);
    message.prepare_payload();
    stream.expires_after(server.limits.write_timeout);
    auto [ec, n] = co_await http::async_write(stream, message, use_tuple);
    co_return !ec;
  }
  if (answer.head.empty()) {
    answer.head = head_bytes(response, version, keep, streamed ? response.stream_length : response.body.size());
  }
  const std::uint64_t left = response.stream_length - answer.body_sent;
  const bool body = !head_only && streamed && left > 0;
  // sendfile follows at once: the head leaves with the file's first bytes.
  if (!send_head(stream.socket().native_handle(), answer, body && response.file)) co_return false;
  if (answer.head_sent < answer.head.size()) {
    stream.expires_after(server.limits.write_timeout);
    auto rest = asio::buffer(answer.head.data() + answer.head_sent, answer.head.size() - answer.head_sent);
    auto [ec, n] = co_await asio::async_write(stream, rest, use_tuple);
    if (ec) co_return false;
  }
  if (!body) co_return true;
  if (response.file) {
    const std::uint64_t from = response.file->start + answer.body_sent;
    co_return co_await send_file(server, conn, std::move(response.file), from, left);
  }
  auto source = response.stream;
  // A source may give fewer bytes than asked; more is a fault of its own.
  auto read = [source](std::span<char> into, std::uint64_t) { return source->read(into); };
  co_return co_await read_and_write(server, conn, std::move(read), response.stream_length);
}

asio::awaitable<bool> send_continue(Server& server, Conn& conn) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  conn.stream.expires_after(server.limits.write_timeout);
  auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
  co_return !ec;
}

}  // namespace tavro::server::detail
