#include "cli/instance.h"

#include "base/text.h"
#include "persist.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace tavro::cli::instance {
namespace {

namespace text = tavro_core::text;

// The file holds some forty bytes; anything much larger is not ours.
constexpr std::size_t kContactLimit = 4096;
constexpr std::size_t kAnswerLimit = 8192;

std::string system_text(int error) { return std::system_category().message(error); }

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

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool connect_within(int fd, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd polled{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&polled, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// The folder of the instance file is shared with the other settings files:
// made 0700, or narrowed to it when an existing one of ours is wider.
std::error_code private_folder(const std::filesystem::path& folder) {
  if (auto error = tavro_core::files::create_folders(folder, 0700)) return error;
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) return {errno, std::system_category()};
  if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> instance_path() {
  const auto prefs = tavro_core::persist::prefs_path();
  if (!prefs) return std::nullopt;
  return prefs->parent_path() / "instance";
}

std::optional<std::string> new_token() {
  std::array<unsigned char, 16> bytes{};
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

std::optional<Contact> parse_contact(std::string_view content) {
  const auto trimmed = text::trim(content);
  const auto blank = trimmed.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto port_text = trimmed.substr(0, blank);
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  if (port_text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (error != std::errc{} || end != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
  Contact contact{static_cast<std::uint16_t>(value), std::string(trimmed.substr(blank + 1))};
  // A token that would break the request's lines cannot be the listener's.
  if (contact.token.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return contact;
}

std::optional<Contact> read_contact(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
  std::string content;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > kContactLimit) return std::nullopt;
  }
  if (!text::is_valid_utf8(content)) return std::nullopt;
  return parse_contact(content);
}

std::optional<std::vector<std::string>> hand_over_paths(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& file : files) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(file, error);
    std::string path = error ? file.string() : absolute.string();
    if (!text::is_valid_utf8(path) || path.find('\n') != std::string::npos) return std::nullopt;
    paths.push_back(std::move(path));
  }
  return paths;
}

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
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0 || !connect_within(fd.get(), contact.port, timeout)) return false;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return false;
  set_timeouts(fd.get(), timeout);
  while (!request.empty()) {
    const ssize_t sent = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string answer;
  char buffer[512];
  while (answer.find('\n') == std::string::npos && answer.size() < kAnswerLimit) {
    const ssize_t got = ::recv(fd.get(), buffer, std::min(sizeof buffer, kAnswerLimit - answer.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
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
  const auto address = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(system_text(errno));
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    return std::unexpected(system_text(errno));
  }
  auto token = new_token();
  if (!token) return std::unexpected(std::string("no random token"));
  if (auto error = private_folder(instance_file.parent_path())) return std::unexpected(error.message());
  const std::string content = std::to_string(ntohs(bound.sin_port)) + " " + *token;
  tavro_core::files::WriteOptions options;
  options.mode = 0600;
  options.folder_mode = 0700;
  options.exact_mode = true;
  if (auto written = tavro_core::persist::write_atomically(instance_file, content, options); !written) {
    return std::unexpected(written.error().message());
  }
  return gui::HandOver(fd.release(), std::move(*token));
}

}  // namespace tavro::cli::instance
