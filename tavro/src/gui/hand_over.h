#pragma once
// What a start that became the running window hands its window: the bound
// loopback listener for later starts and the token they must present. Kept
// free of window headers: the program binds it before it loads the window.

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
  std::string token;  // 32 lower-case hexadecimal digits, as in the instance file

  HandOver() = default;
  HandOver(int fd, std::string text) : socket(fd), token(std::move(text)) {}
  HandOver(HandOver&& other) noexcept : socket(std::exchange(other.socket, -1)), token(std::move(other.token)) {}
  HandOver& operator=(HandOver&& other) noexcept {
    if (this != &other) {
      reset();
      socket = std::exchange(other.socket, -1);
      token = std::move(other.token);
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

}  // namespace tavro::gui
