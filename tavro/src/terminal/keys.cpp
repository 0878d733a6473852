#include "terminal/keys.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace tavro::terminal {

static_assert(sizeof(struct termios) <= 64, "the saved termios must fit");

namespace {

// A kill would otherwise leave the shell in raw mode: these signals restore
// the terminal, then end the program as they would have.
constexpr int kRestoringSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct termios g_restore {};
volatile std::sig_atomic_t g_restore_fd = -1;
struct sigaction g_previous[std::size(kRestoringSignals)] {};

extern "C" void restore_and_reraise(int sig) {
  if (g_restore_fd >= 0) (void)::tcsetattr(g_restore_fd, TCSANOW, &g_restore);
  // SA_RESETHAND put the default action back: it runs once this returns.
  (void)::raise(sig);
}

void install_restore(int fd, const struct termios& saved) {
  g_restore = saved;
  g_restore_fd = fd;
  struct sigaction action {};
  action.sa_handler = restore_and_reraise;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    (void)::sigaction(kRestoringSignals[i], nullptr, &g_previous[i]);
    if (g_previous[i].sa_handler == SIG_IGN) continue;  // an ignored signal stays ignored
    (void)::sigaction(kRestoringSignals[i], &action, nullptr);
  }
}

void remove_restore() {
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    (void)::sigaction(kRestoringSignals[i], &g_previous[i], nullptr);
  }
  g_restore_fd = -1;
}

}  // namespace

Parsed parse_key(std::string_view bytes, bool complete) {
  if (bytes.empty()) return {};
  const auto c = static_cast<unsigned char>(bytes[0]);
  if (c == 0x03) return {KeyPress{Key::CtrlC, 0}, 1};
  if (c != 0x1b) {
    if (c >= 0x20 && c < 0x7f) return {KeyPress{Key::Char, static_cast<char>(c)}, 1};
    return {std::nullopt, 1};
  }
  if (bytes.size() == 1) return complete ? Parsed{KeyPress{Key::Escape, 0}, 1} : Parsed{};
  const char kind = bytes[1];
  if (kind != '[' && kind != 'O') {
    // Esc then another key (Alt held): the Esc alone counts.
    return {KeyPress{Key::Escape, 0}, 1};
  }
  // CSI: parameter and intermediate bytes, then one final byte; SS3: one byte.
  for (std::size_t i = 2; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (kind == '[' && b >= 0x20 && b <= 0x3f) continue;
    std::optional<KeyPress> press;
    switch (b) {
      case 'A': press = KeyPress{Key::Up, 0}; break;
      case 'B': press = KeyPress{Key::Down, 0}; break;
      case 'C': press = KeyPress{Key::Right, 0}; break;
      case 'D': press = KeyPress{Key::Left, 0}; break;
      default: break;
    }
    return {press, i + 1};
  }
  if (!complete) return {};
  // A cut-off sequence: drop it.
  return {std::nullopt, bytes.size()};
}

std::optional<RawMode> RawMode::enable(int fd) {
  if (!::isatty(fd)) return std::nullopt;
  // A job in the background (`tavro play x &`) is stopped by the terminal
  // when it changes its settings, and the keys belong to the shell.
  if (::tcgetpgrp(fd) != ::getpgrp()) return std::nullopt;
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) return std::nullopt;
  struct termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  install_restore(fd, saved);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    remove_restore();
    return std::nullopt;
  }
  return RawMode(fd, &saved);
}

RawMode::RawMode(int fd, const void* saved) : fd_(fd) { std::memcpy(saved_, saved, sizeof(struct termios)); }

RawMode::RawMode(RawMode&& other) noexcept : fd_(other.fd_) {
  std::memcpy(saved_, other.saved_, sizeof saved_);
  other.fd_ = -1;
}

RawMode::~RawMode() {
  if (fd_ < 0) return;
  struct termios saved {};
  std::memcpy(&saved, saved_, sizeof saved);
  (void)::tcsetattr(fd_, TCSANOW, &saved);  // nothing more can be done on the way out
  remove_restore();
}

bool KeyReader::fill(std::chrono::milliseconds timeout) {
  if (closed_) return false;
  struct pollfd p {fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  if (!(p.revents & POLLIN)) {
    // A hang-up or an error with nothing to read stays so: waiting again
    // would return at once, every time.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) closed_ = true;
    return false;
  }
  char buffer[64];
  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<KeyPress> KeyReader::next(std::chrono::milliseconds timeout) {
  if (pending_.empty() && !fill(timeout)) return std::nullopt;
  for (;;) {
    Parsed parsed = parse_key(pending_, false);
    if (parsed.used == 0) {
      // The start of a sequence, or a lone Esc: give the rest a moment.
      if (!fill(kEscapeWait)) parsed = parse_key(pending_, true);
      else continue;
    }
    pending_.erase(0, parsed.used);
    return parsed.press;
  }
}

}  // namespace tavro::terminal
