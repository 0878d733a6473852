/*
 * Lets a new start of the player hand its files to the one already running, over a loopback TCP
 * connection. The starting side makes the paths absolute, reads port and token through the
 * instance file, connects, checks which user owns the other end and sends one request, which must
 * be answered with "ok". The listening side binds a socket, makes a fresh token and gives both to
 * gui::HandOver together with the path of the instance file.
 */
#include "cli/instance.h"

#include "base/text.h"
#include "settings/persist.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tavro::cli::instance {
namespace {

namespace text = tavro_core::text;

constexpr std::size_t kAnswerLimit = 8192;

std::string system_text(int error) { return std::system_category().message(error); }

// Owns one descriptor and closes it on every way out of a scope. release() leaves -1 behind, so
// the destructor then closes nothing and the caller has to.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) (void)::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll; 0 once it has passed.
int left_ms(Clock::time_point deadline) {
  // Rounds up, so that 0.4 ms left waits 1 ms; rounded down to 0, poll would not wait at all. The
  // clamp keeps the value within an int and limits one wait to 60 seconds.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// Waits until the socket is ready for `events` or the deadline passes.
bool ready_by(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd polled{fd, events, 0};
    const int ready = ::poll(&polled, 1, left_ms(deadline));
    // A signal does not lengthen the wait, since the next round works out the time left anew.
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

bool connect_by(int fd, std::uint16_t port, Clock::time_point deadline) {
  const auto address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // On a non-blocking socket the connection is usually still under way here. Becoming writable
  // only says that the attempt has ended; SO_ERROR then tells whether it succeeded.
  if (errno != EINPROGRESS || !ready_by(fd, POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// The port of a socket's own end; 0 when it cannot be read.
std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET) return 0;
  return ntohs(address.sin_port);
}

// The port of an "address:port" field of /proc/net/tcp, in hexadecimal.
std::optional<std::uint16_t> table_port(std::string_view field) {
  // "0100007F:1F90" gives 0x1F90, which is 8080. Digits must fill the rest of the field, so an
  // empty port or trailing characters give none.
  const auto colon = field.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto digits = field.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::filesystem::path> instance_path() {
  const auto prefs = tavro_core::persist::prefs_path();
  if (!prefs) return std::nullopt;
  return prefs->parent_path() / "instance";
}

std::optional<std::string> new_token() {
  std::array<unsigned char, 16> bytes{};
  // Sixteen random bytes become 32 hexadecimal digits. If the generator fails there is no token at
  // all, and open_listener gives up.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0xf]);
  }
  return token;
}

// A loopback connection has one row for each of its ends. With the listener's port as `local` and
// the caller's own as `remote`, the row found is that of the listener's end, and its uid is the
// listener's user.
std::optional<uid_t> socket_owner(std::uint16_t local, std::uint16_t remote) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid …"
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, here, there, state, queues, timer, retransmits;
      long long uid = -1;
      if (!(fields >> slot >> here >> there >> state >> queues >> timer >> retransmits >> uid) || uid < 0) continue;
      if (table_port(here) == local && table_port(there) == remote) return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> hand_over_paths(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& file : files) {
    std::error_code error;
    // The running player may have another working directory, so a relative path would mean a
    // different file there.
    auto absolute = std::filesystem::absolute(file, error);
    std::string path = error ? file.string() : absolute.string();
    // The request puts one path on each line, so a path with a line feed would read as two. One
    // such path refuses the whole list, and no part of it is sent.
    if (!text::is_valid_utf8(path) || path.find('\n') != std::string::npos) return std::nullopt;
    paths.push_back(std::move(path));
  }
  return paths;
}

// An empty line ends the request. For one file the lines are the magic word with the token,
// "open", the path and the empty line; without files "show" stands in place of "open" and the
// paths.
std::string request_text(std::string_view token, const std::vector<std::string>& paths) {
  std::string request;
  request.append(gui::kHandOverMagic).append(" ").append(token).append("\n");
  request.append(paths.empty() ? "show\n" : "open\n");
  for (const auto& path : paths) request.append(path).append("\n");
  request.append("\n");
  return request;
}

bool accepts(std::string_view answer) { return text::trim(answer) == "ok"; }

bool send_request(const Contact& contact, std::string_view request, std::chrono::milliseconds timeout) {
  // One deadline for the whole exchange: a listener that answers a byte at a
  // time never holds a start for longer.
  const auto deadline = Clock::now() + timeout;
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0 || !connect_by(fd.get(), contact.port, deadline)) return false;
  // The listener's end of this connection carries its owner; nothing is
  // sent to another user's, nor when it cannot be told.
  const std::uint16_t own_port = local_port(fd.get());
  // Has to stay ahead of the first send, because the request carries the token. An empty optional
  // compares unequal to any uid, so an unknown owner ends here too.
  if (own_port == 0 || socket_owner(contact.port, own_port) != ::geteuid()) return false;
  while (!request.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return; otherwise
    // SIGPIPE could end the process.
    const ssize_t sent = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!ready_by(fd.get(), POLLOUT, deadline)) return false;
      continue;
    }
    if (sent <= 0) return false;
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string answer;
  char buffer[512];
  while (answer.find('\n') == std::string::npos && answer.size() < kAnswerLimit) {
    const ssize_t got = ::recv(fd.get(), buffer, std::min(sizeof buffer, kAnswerLimit - answer.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!ready_by(fd.get(), POLLIN, deadline)) return false;
      continue;
    }
    if (got < 0) return false;
    if (got == 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  // Only the first line counts. An answer without a line feed, cut off by the close or the limit,
  // is judged as a whole, so "ok" followed by a close is accepted.
  const auto line_end = answer.find('\n');
  return accepts(std::string_view(answer).substr(0, line_end == std::string::npos ? answer.size() : line_end + 1));
}

bool try_hand_over(const std::vector<std::filesystem::path>& files) {
  const auto paths = hand_over_paths(files);
  if (!paths) return false;
  const auto path = instance_path();
  if (!path) return false;
  const auto contact = read_contact(*path);
  if (!contact) return false;
  return send_request(*contact, request_text(contact->token, *paths));
}

std::expected<gui::HandOver, std::string> open_listener() {
  const auto path = instance_path();
  if (!path) return std::unexpected(std::string("no config folder"));
  return open_listener(*path);
}

std::expected<gui::HandOver, std::string> open_listener(const std::filesystem::path& instance_file) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(system_text(errno));
  // Port 0 lets the kernel choose a free port.
  const auto address = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(system_text(errno));
  }
  auto token = new_token();
  if (!token) return std::unexpected(std::string("no random token"));
  // Ownership of the socket passes on only here; the earlier returns leave it to `fd`, which
  // closes it.
  return gui::HandOver(fd.release(), std::move(*token), instance_file);
}

}  // namespace tavro::cli::instance
