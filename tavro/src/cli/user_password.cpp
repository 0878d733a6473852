#include "cli/user.h"

#include "base/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace tavro::cli {
namespace {

// How long a lone Esc waits for the rest of a key's escape sequence (arrow
// keys and the like send Esc and more bytes at once).
constexpr int kEscapeWaitMs = 50;

std::string error_text(int error) { return std::strerror(error); }

enum class Got { Byte, Nothing, End, Failed };

// One byte from the terminal, waiting at most `wait_ms` (negative: no limit).
// Read singly so that nothing after Enter is taken from the terminal: it
// belongs to the next prompt.
Got read_byte(int fd, int wait_ms, unsigned char& byte, int& error) {
  for (;;) {
    if (wait_ms >= 0) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error = errno;
        return Got::Failed;
      }
      if (ready == 0) return Got::Nothing;
    }
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return Got::Byte;
    if (n == 0) return Got::End;
    if (errno == EINTR) continue;
    error = errno;
    return Got::Failed;
  }
}

// The terminal switched to raw mode for as long as this lives; put back on
// every way out (an error then is dropped: nothing better can be done).
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) {
      error_ = errno;
      return;
    }
    termios raw = saved_;
    ::cfmakeraw(&raw);
    // One byte at a time, no time-out: each key is seen as it is pressed.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW: input already waiting (a pasted second entry) must not be lost.
    if (::tcsetattr(fd_, TCSANOW, &raw) != 0) {
      error_ = errno;
      return;
    }
    on_ = true;
  }
  ~RawMode() {
    if (on_) (void)::tcsetattr(fd_, TCSANOW, &saved_);  // a failure here cannot be reported usefully
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  bool on() const { return on_; }
  int error() const { return error_; }

 private:
  int fd_;
  termios saved_{};
  bool on_ = false;
  int error_ = 0;
};

void remove_last_char(std::string& input) {
  // Back over continuation bytes to the start of the last character.
  while (!input.empty()) {
    const auto byte = static_cast<unsigned char>(input.back());
    input.pop_back();
    if ((byte & 0xC0) != 0x80) break;
  }
}

std::expected<std::string, std::string> checked_text(std::string& input) {
  if (!tavro_core::text::is_valid_utf8(input)) {
    wipe_secret(input);
    return std::unexpected(std::string("the password is not valid UTF-8"));
  }
  return std::move(input);
}

// Keys until Enter, in raw mode. Control keys other than those below, and the
// escape sequences of arrows, function keys and the like, are ignored.
std::expected<std::string, std::string> read_keys(int fd) {
  std::string input;
  input.reserve(256);  // fewer reallocations leave fewer stray copies behind
  const auto failed = [&input](std::string text) -> std::expected<std::string, std::string> {
    wipe_secret(input);
    return std::unexpected(std::move(text));
  };
  unsigned char byte = 0;
  int error = 0;
  for (;;) {
    switch (read_byte(fd, -1, byte, error)) {
      case Got::Byte: break;
      case Got::Nothing: continue;
      case Got::End: return failed("the terminal closed");
      case Got::Failed: return failed(error_text(error));
    }
    if (byte == '\r' || byte == '\n') return checked_text(input);
    if (byte == 0x7F || byte == 0x08) {
      remove_last_char(input);
      continue;
    }
    if (byte == 0x03) return failed("cancelled");  // Ctrl+C
    if (byte == 0x1B) {
      const Got next = read_byte(fd, kEscapeWaitMs, byte, error);
      if (next == Got::Failed) return failed(error_text(error));
      if (next != Got::Byte || (byte != '[' && byte != 'O')) return failed("cancelled");
      if (byte == 'O') {
        // SS3: one final byte (F1 to F4, keypad keys).
        if (read_byte(fd, kEscapeWaitMs, byte, error) == Got::Failed) return failed(error_text(error));
        continue;
      }
      // CSI: parameter and intermediate bytes up to one final byte.
      for (;;) {
        const Got got = read_byte(fd, kEscapeWaitMs, byte, error);
        if (got == Got::Failed) return failed(error_text(error));
        if (got != Got::Byte || (byte >= 0x40 && byte <= 0x7E)) break;
      }
      continue;
    }
    if (byte < 0x20) continue;
    input.push_back(static_cast<char>(byte));
  }
}

std::expected<std::string, std::string> read_terminal(int fd, std::string_view prompt) {
  // Raw mode comes before the prompt, so an entry typed or pasted the moment
  // the prompt shows is never echoed.
  RawMode raw(fd);
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  if (!raw.on()) return std::unexpected(error_text(raw.error()));
  return read_keys(fd);
}

std::expected<std::string, std::string> read_line(std::FILE* in) {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  errno = 0;
  const ssize_t n = ::getline(&buffer, &capacity, in);
  const int error = errno;
  std::string line;
  if (n > 0) line.assign(buffer, static_cast<std::size_t>(n));
  if (buffer != nullptr) {
    explicit_bzero(buffer, capacity);
    std::free(buffer);
  }
  if (n < 0 && std::ferror(in)) {
    wipe_secret(line);
    return std::unexpected(error_text(error != 0 ? error : EIO));
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return checked_text(line);
}

}  // namespace

void wipe_secret(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

std::expected<std::string, std::string> read_password(std::string_view prompt) {
  if (::isatty(STDIN_FILENO)) {
    auto result = read_terminal(STDIN_FILENO, prompt);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return result;
  }
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  return read_line(stdin);
}

}  // namespace tavro::cli
