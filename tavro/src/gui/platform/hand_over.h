#pragma once
// What a start that became the running window hands its window: the bound
// loopback listener for later starts, the token they must present, and the
// instance file that names both once the window is open. Kept free of window
// headers: the program binds it before it loads the window, and both sides
// read and write the instance file (hand_over.cpp is built into both).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace tavro::gui {

// The first word of a hand-over request, before a blank and the token.
inline constexpr std::string_view kHandOverMagic = "TAVRO1";

// Owns the listening socket; move-only, closed with its owner.
struct HandOver {
  int socket = -1;    // listening, bound to 127.0.0.1
  std::string token;  // 32 lower-case hexadecimal digits
  std::filesystem::path instance_file;  // where publish_contact names the listener; empty: nowhere

  HandOver() = default;
  HandOver(int fd, std::string text, std::filesystem::path file = {})
      : socket(fd), token(std::move(text)), instance_file(std::move(file)) {}
  HandOver(HandOver&& other) noexcept
      : socket(std::exchange(other.socket, -1)),
        token(std::move(other.token)),
        instance_file(std::move(other.instance_file)) {}
  HandOver& operator=(HandOver&& other) noexcept {
    if (this != &other) {
      reset();
      socket = std::exchange(other.socket, -1);
      token = std::move(other.token);
      instance_file = std::move(other.instance_file);
    }
    return *this;
  }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
  ~HandOver() { reset(); }

  // Gives the socket up to the caller (the window module takes it by number).
  int release() { return std::exchange(socket, -1); }

 private:
  void reset() {
    if (socket >= 0) (void)::close(socket);
    socket = -1;
  }
};

// What the instance file names.
struct Contact {
  std::uint16_t port = 0;
  std::string token;
  friend bool operator==(const Contact&, const Contact&) = default;
};

// The file's text trimmed at both ends, split at its first blank: a port
// (digits, an optional leading "+", 0 … 65535) and the token (possibly empty).
std::optional<Contact> parse_contact(std::string_view text);

// Reads the instance file: only a regular file owned by this user, not
// through a link, and small.
std::optional<Contact> read_contact(const std::filesystem::path& path);

// What a window published, so that it can take it back.
struct Published {
  std::filesystem::path file;
  Contact contact;
};

// Writes "<port> <token>" to the listener's instance file at mode 0600, its
// folder 0700 (narrowed when it exists wider). Done once the window is open,
// so a start whose window cannot open names nothing. The error is the text
// shown after "tavro: single-instance listener unavailable: ".
std::expected<Published, std::string> publish_contact(const HandOver& listener);

// At a clean close: a file that still names this window loses its port (it
// is left empty), so no later start offers its files to whoever binds the
// port next. A file another window has rewritten meanwhile stays as it is.
void withdraw_contact(const Published& published);

}  // namespace tavro::gui
