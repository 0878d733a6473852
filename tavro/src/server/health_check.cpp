/*
 * Asks a running server for its health page over a plain TCP socket and judges the reply.
 * health_target turns a listen address into one that can be connected to; check_health connects,
 * sends one request, reads until the peer closes or the size cap is met, and passes the text to
 * judge_health_answer. The timeout bounds the connection wait and each receive separately, so a
 * whole check can take longer than it.
 */
#include "server/health_check.h"

#include "base/text.h"
#include "config/socket_address.h"

#include <fmt/core.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavro::server {
namespace {

// Caps the memory a peer that keeps sending can take up; reading stops there and what has arrived
// is judged.
constexpr std::size_t kMostBytes = 65536;

std::string system_text(int error) { return std::generic_category().message(error); }

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::string> connect_with_timeout(int fd, const sockaddr* address, socklen_t length,
                                                      std::chrono::milliseconds timeout) {
  // The old flags are kept because non-blocking mode serves the connection wait only.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(system_text(errno));
  if (::connect(fd, address, length) != 0) {
    // EINPROGRESS means the handshake is under way; another error is final.
    if (errno != EINPROGRESS) return std::unexpected(system_text(errno));
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(system_text(errno));
    if (ready == 0) return std::unexpected(system_text(ETIMEDOUT));
    // Writable means the attempt has ended, not that it succeeded. A refused connection shows up
    // here, in SO_ERROR.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return std::unexpected(system_text(errno));
    if (error != 0) return std::unexpected(system_text(error));
  }
  // The receive time-out set later bounds blocking reads, so the socket must block again.
  if (::fcntl(fd, F_SETFL, flags) < 0) return std::unexpected(system_text(errno));
  return {};
}

}  // namespace

tavro_core::config::SocketAddress health_target(const tavro_core::config::SocketAddress& listen) {
  auto target = listen;
  // An IPv4 address uses only the first four octets of the shared array.
  const std::size_t width = listen.v6 ? 16 : 4;
  const bool unspecified = std::all_of(listen.octets.begin(), listen.octets.begin() + width, [](auto b) { return b == 0; });
  if (unspecified) {
    target.octets = {};
    if (listen.v6) {
      target.octets[15] = 1;
    } else {
      target.octets[0] = 127;
      target.octets[3] = 1;
    }
  }
  return target;
}

std::expected<void, std::string> judge_health_answer(std::string_view answer) {
  // "HTTP/1.1 200" is 12 characters long. The body is searched as text, not parsed as JSON, so a
  // space after the colon would not match.
  if (answer.size() >= 12 && answer.starts_with("HTTP/1.1 200") &&
      answer.find(R"("status":"ok")") != std::string_view::npos) {
    return {};
  }
  if (answer.empty()) return std::unexpected(std::string("unexpected answer: (nothing)"));
  // With no newline, find gives npos and substr takes the whole answer.
  std::string_view line = answer.substr(0, answer.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The peer's text goes to a terminal.
  return std::unexpected(fmt::format("unexpected answer: {}", tavro_core::text::escape_controls(line)));
}

std::expected<void, std::string> check_health(const tavro_core::config::SocketAddress& target,
                                              std::chrono::milliseconds timeout) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (target.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    // The port goes to network byte order; the octets already stand in it and are copied as they
    // are.
    a->sin6_port = htons(target.port);
    std::memcpy(&a->sin6_addr, target.octets.data(), 16);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(target.port);
    std::memcpy(&a->sin_addr, target.octets.data(), 4);
    length = sizeof *a;
  }
  Fd socket_fd{::socket(target.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket_fd.fd < 0) return std::unexpected(system_text(errno));
  const int fd = socket_fd.fd;
  if (auto c = connect_with_timeout(fd, reinterpret_cast<const sockaddr*>(&storage), length, timeout); !c) return c;

  // 2500 ms splits into 2 s and 500000 µs.
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return std::unexpected(system_text(errno));

  // "Connection: close" has the server end the stream after its answer, which is how the read loop
  // knows it is complete without parsing a length.
  const std::string request = fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                          tavro_core::config::to_string(target));
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, so the loop resumes at sent. MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_text(errno));
    sent += static_cast<std::size_t>(n);
  }

  std::string answer;
  char buffer[4096];
  while (answer.size() < kMostBytes) {
    // The last read shrinks to the space left, so the answer never exceeds the cap.
    const std::size_t room = std::min(sizeof buffer, kMostBytes - answer.size());
    const ssize_t n = ::recv(fd, buffer, room, 0);
    if (n < 0 && errno == EINTR) continue;
    // An expired SO_RCVTIMEO is reported as EAGAIN, whose text would mislead, so it is shown as a
    // time-out.
    if (n < 0) return std::unexpected(system_text(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno));
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (!tavro_core::text::is_valid_utf8(answer)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return judge_health_answer(answer);
}

}  // namespace tavro::server
