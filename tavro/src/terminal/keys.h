#pragma once
// The terminal layer of the terminal player: raw mode on standard input and
// key presses read from it with a time-out (arrows in their CSI and SS3
// forms, a lone Esc told apart from the start of a sequence by a short wait).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::terminal {

enum class Key {
  Char,   // a printable byte, in KeyPress::ch
  Up,
  Down,
  Left,
  Right,
  Escape,
  CtrlC,
};

struct KeyPress {
  Key key = Key::Char;
  char ch = 0;
  friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

// What the start of `bytes` holds.
struct Parsed {
  std::optional<KeyPress> press;  // none: bytes consumed that are no key we know
  std::size_t used = 0;           // 0: an incomplete sequence, wait for more
};

// Reads one key from the front of `bytes`. With `complete` false an Esc (or
// Esc "[" / Esc "O") at the end may begin a sequence, so nothing is used;
// with `complete` true (no more bytes came within the short wait) a lone Esc
// is the Esc key.
Parsed parse_key(std::string_view bytes, bool complete);

// Raw mode on a terminal, restored when the object goes, and also when
// SIGTERM, SIGHUP, SIGINT or SIGQUIT ends the program meanwhile. One at a
// time. Thread model: the terminal player's loop only.
class RawMode {
 public:
  // Switches `fd` to raw mode; none when it is not a terminal, the process
  // is not in the terminal's foreground group, or the switch fails.
  static std::optional<RawMode> enable(int fd);
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode();

 private:
  RawMode(int fd, const void* saved);
  int fd_ = -1;  // -1 once moved from
  alignas(8) unsigned char saved_[64];  // the struct termios to restore
};

// Key presses from a file descriptor (standard input in raw mode).
class KeyReader {
 public:
  explicit KeyReader(int fd) : fd_(fd) {}
  // Waits up to `timeout` for a key; none on time-out, on bytes that are no
  // key we know, or on a read error (which is dropped). Once the input has
  // ended it returns none at once.
  std::optional<KeyPress> next(std::chrono::milliseconds timeout);

  // The input has ended: its end was read, or the terminal hung up (a read
  // fails, or the poll reports the hang-up with nothing left to read).
  bool closed() const { return closed_; }

 private:
  bool fill(std::chrono::milliseconds timeout);  // false: nothing arrived

  int fd_;
  std::string pending_;
  bool closed_ = false;
};

// How long the rest of an escape sequence may take to arrive.
inline constexpr std::chrono::milliseconds kEscapeWait{40};

}  // namespace tavro::terminal
