/*
 * Checks the UTF-8 helpers on well-formed and broken text. Decoding, repairing and escaping turn
 * broken bytes into U+FFFD, while trimming and splitting pass them through unchanged. White space
 * and control characters are recognised as whole code points, so a byte that merely resembles the
 * tail of one must not match.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro_core::text {
namespace {

// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, Utf8ValidityAndMaximalSubpartReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // One U+FFFD stands for the longest run that could still begin a valid sequence: F0 9F 98 before
  // "A" gives one. In E0 80 AF the 80 may not follow E0, so each of the three bytes gives its own;
  // surrogates and values above U+10FFFF fall apart in the same way.
  const Case cases[] = {
      {"ascii", "abc", true, "abc"},
      {"two to four bytes", "\xC3\xB6\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xB6\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"nul byte", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"empty", "", true, ""},
      {"truncated four-byte sequence before ascii", "\xF0\x9F\x98" "A", false, kFffd + "A"},
      {"truncated at the end", "a\xE2\x82", false, "a" + kFffd},
      {"overlong two bytes", "\xC0\xAF", false, kFffd + kFffd},
      {"overlong three bytes", "\xE0\x80\xAF", false, kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
      {"F5 is never a lead byte", "\xF5" "a", false, kFffd + "a"},
      {"lone continuation", "a\x80" "b", false, "a" + kFffd + "b"},
      {"several broken sequences", "\xF1\x80\x80\xE1\x80\xC2", false, kFffd + kFffd + kFffd},
      {"broken then valid", "\xE2\x82\xC3\xB6", false, kFffd + "\xC3\xB6"},
      {"long ascii runs around a letter", "abcdefghij\xC3\xB6klmnopqrstuvwx", true, "abcdefghij\xC3\xB6klmnopqrstuvwx"},
      {"broken after sixteen ascii bytes", "abcdefghijklmnop\xC3", false, "abcdefghijklmnop" + kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
  }
}

TEST(Text, CodePointsRoundTripAtEveryLengthBoundary) {
  // Neighbours on both sides of each change in length, such as 7F (one byte) and 80 (two), plus
  // D7FF and E000 around the surrogates, which UTF-8 can't encode.
  const char32_t points[] = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
  for (const char32_t cp : points) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string bytes;
    append_utf8(bytes, cp);
    EXPECT_TRUE(is_valid_utf8(bytes));
    // A byte after the sequence shows that decoding stops at its end: pos must be left on the x.
    bytes += "x";
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(bytes, pos), cp);
    EXPECT_EQ(pos, bytes.size() - 1);
  }
}

TEST(Text, NextCodePointSkipsAMaximalInvalidSubsequence) {
  // Three broken bytes are skipped in one step, to 3; "A" leads to 4; then C0 and AF take one step
  // each, to 5 and 6. Each call moves on, even over broken input.
  const std::string bytes = "\xF0\x9F\x98" "A\xC0\xAF";
  std::size_t pos = 0;
  EXPECT_EQ(next_code_point(bytes, pos), U'\uFFFD');
  EXPECT_EQ(pos, 3U);
  EXPECT_EQ(next_code_point(bytes, pos), U'A');
  EXPECT_EQ(next_code_point(bytes, pos), U'\uFFFD');
  EXPECT_EQ(pos, 5U);
  EXPECT_EQ(next_code_point(bytes, pos), U'\uFFFD');
  EXPECT_EQ(pos, 6U);
}

TEST(Text, TrimAndSplitUseUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string input;
    std::string trimmed;
    std::vector<std::string> pieces;
  };
  // A0 is also the last byte of the no-break space C2 A0. Trimming from the end must match the
  // whole sequence: "a", A0, C2 A0 loses only the last two bytes. Blanks inside the text are kept
  // by trim, however many there are.
  const Case cases[] = {
      {"ascii blanks", " \t a b \r\n", "a b", {"a", "b"}},
      {"no-break space", "\xC2\xA0" "a\xC2\xA0" "b\xC2\xA0", "a\xC2\xA0" "b", {"a", "b"}},
      {"ideographic space", "\xE3\x80\x80" "a\xE3\x80\x80\xE3\x80\x80" "b\xE3\x80\x80", "a\xE3\x80\x80\xE3\x80\x80" "b",
       {"a", "b"}},
      {"next line U+0085", "\xC2\x85" "a", "a", {"a"}},
      {"zero-width space is not white space", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", {"\xE2\x80\x8B" "a"}},
      {"only blanks", " \xC2\xA0\xE3\x80\x80\t", "", {}},
      {"empty", "", "", {}},
      {"accented text kept whole", " Fj\xC3\xB6rd ", "Fj\xC3\xB6rd", {"Fj\xC3\xB6rd"}},
      {"invalid bytes at the end stay", "a\x80 ", "a\x80", {"a\x80"}},
      {"stray continuation before a blank", "a\xA0\xC2\xA0", "a\xA0", {"a\xA0"}},
      {"truncated sequence before a blank", "a\xE3\x80 \xE3\x80\x80", "a\xE3\x80", {"a\xE3\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim(c.input), c.trimmed);
    const auto pieces = split_white(c.input);
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces);
  }
  EXPECT_TRUE(is_white_space(U'\u2003'));
  // U+FEFF has no width and isn't white space in Unicode, despite its old name of zero-width
  // no-break space.
  EXPECT_FALSE(is_white_space(U'\uFEFF'));
  EXPECT_FALSE(is_white_space(U'x'));
}

TEST(Text, EscapeControlsLeavesNothingThatDrivesATerminal) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "Fj\xC3\xB6rd / a b", "Fj\xC3\xB6rd / a b"},
      {"named escapes", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"escape sequence", "\x1B[31mred", "\\u{1b}[31mred"},
      {"nul and bell", std::string("\0\x07", 2), "\\u{00}\\u{07}"},
      {"delete", "\x7F", "\\u{7f}"},
      {"C1 controls", "\xC2\x85\xC2\x9B", "\\u{85}\\u{9b}"},
      {"no-break space is not a control", "\xC2\xA0", "\xC2\xA0"},
      {"invalid bytes become U+FFFD", "a\xFF", "a" + kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_controls(c.input), c.expected);
  }
}

TEST(Text, AsciiLowerTouchesOnlyAsciiLetters) {
  // @, [, ` and { are the direct neighbours of the two letter ranges and catch a bound that is off
  // by one.
  EXPECT_EQ(ascii_lower("ABC xyz 09 @[`{"), "abc xyz 09 @[`{");
  // C3 96 is a capital letter outside ASCII and keeps its case.
  EXPECT_EQ(ascii_lower("\xC3\x96" "X"), "\xC3\x96" "x");
}

}  // namespace
}  // namespace tavro_core::text
