/*
 * Checks keyboard input from single bytes up to a descriptor, with pipes in place of a terminal.
 * parse_key gets the bytes so far and whether the wait for more is over, and returns a key, if
 * there is one, with the number of bytes used. KeyReader must give the same keys when sequences
 * arrive in pieces, and RawMode must refuse what is not a terminal.
 */
#include "terminal/keys.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tavro::terminal {
namespace {

TEST(ParseKey, BytesAndSequences) {
  const struct {
    const char* name;
    std::string bytes;
    bool complete;
    std::optional<KeyPress> press;
    // Bytes can be used up without a press: "\x1b[3~x" drops 4 and leaves the x. Zero means that
    // nothing is decided and more bytes are needed.
    std::size_t used;
  } rows[] = {
      {"letter", "n", false, KeyPress{Key::Char, 'n'}, 1},
      {"upper case stays itself", "Q", false, KeyPress{Key::Char, 'Q'}, 1},
      {"ctrl+c", "\x03", false, KeyPress{Key::CtrlC, 0}, 1},
      {"CSI up", "\x1b[A", false, KeyPress{Key::Up, 0}, 3},
      {"SS3 left", "\x1bOD", false, KeyPress{Key::Left, 0}, 3},
      {"CSI with modifiers", "\x1b[1;5C", false, KeyPress{Key::Right, 0}, 6},
      {"CSI of another key is used up", "\x1b[3~x", false, std::nullopt, 4},
      {"arrow then a letter", "\x1b[Bq", false, KeyPress{Key::Down, 0}, 3},
      {"lone Esc may start a sequence", "\x1b", false, std::nullopt, 0},
      {"lone Esc after the wait", "\x1b", true, KeyPress{Key::Escape, 0}, 1},
      {"cut-off CSI waits", "\x1b[", false, std::nullopt, 0},
      {"cut-off CSI dropped after the wait", "\x1b[1", true, std::nullopt, 3},
      {"Esc then a letter", "\x1bq", false, KeyPress{Key::Escape, 0}, 1},
      {"other control byte ignored", "\x01", false, std::nullopt, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Parsed parsed = parse_key(row.bytes, row.complete);
    EXPECT_EQ(parsed.press, row.press);
    EXPECT_EQ(parsed.used, row.used);
  }
}

TEST(KeyReader, SplitSequencesAndALoneEsc) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  KeyReader reader(fds[0]);
  EXPECT_EQ(reader.next(std::chrono::milliseconds(10)), std::nullopt);  // time-out
  ASSERT_EQ(::write(fds[1], "\x1b[", 2), 2);
  // Finishes the split sequence and adds a space, which the reader must keep for its next call.
  ASSERT_EQ(::write(fds[1], "C ", 2), 2);
  EXPECT_EQ(reader.next(std::chrono::seconds(5)), (KeyPress{Key::Right, 0}));
  EXPECT_EQ(reader.next(std::chrono::seconds(5)), (KeyPress{Key::Char, ' '}));
  ASSERT_EQ(::write(fds[1], "\x1b", 1), 1);
  // Nothing follows the Esc, so the reader has to settle on Escape by itself within the 5 s.
  EXPECT_EQ(reader.next(std::chrono::seconds(5)), (KeyPress{Key::Escape, 0}));
  ::close(fds[1]);
  ::close(fds[0]);
}

TEST(RawMode, RefusedOffATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(RawMode::enable(fds[0]).has_value());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tavro::terminal
