/*
 * Lyrics text is parsed here and then asked for its current line. One readable time tag makes the
 * whole text synced: lines are sorted by time and those without a time are dropped. Otherwise the
 * text stays plain, in its own order and with its inner spaces. The last test gives positions and
 * offsets to parsed lyrics, up to the ends of the 64-bit range, where sums must not overflow.
 */
#include "lyrics/lyrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tavro_core::lyrics {
namespace {

using Lines = std::vector<LyricLine>;

LyricLine at(std::int64_t ms, std::string text) { return LyricLine{ms, std::move(text)}; }
// No time at all, which is different from a time of 0.
LyricLine plain(std::string text) { return LyricLine{std::nullopt, std::move(text)}; }

// The fraction is read by its place, so ".5" and ".50" are both 500 ms, and more than three digits
// are refused. Seconds must stay below 60 while minutes may go beyond it, as in "75:00.00". Blanks
// may stand around the minutes but not after the fraction. At the upper end, 153722867280912
// minutes and 55.807 s make exactly the largest signed 64-bit count, so one millisecond more gives
// no time.
TEST(Lrc, TimeTags) {
  const struct {
    const char* tag;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {"01:02.5", 62'500},    {"1:02.50", 62'500},     {"01:02.500", 62'500},  {"01:02:50", 62'500},
      {"01:02", 62'000},      {"00:59.999", 59'999},   {"75:00.00", 4'500'000}, {" 01 : 02.5", 62'500},
      {"+1:02", 62'000},      {"00:60.00", std::nullopt}, {"01:02.5000", std::nullopt}, {"01:02.5 ", std::nullopt},
      {"-1:00", std::nullopt}, {"ar:Someone", std::nullopt}, {"0102", std::nullopt}, {":02", std::nullopt},
      // Minutes whose milliseconds do not fit a signed 64-bit count.
      {"153722867280912:55.807", 9'223'372'036'854'775'807},
      {"153722867280912:55.808", std::nullopt},
      {"18446744073709551615:00", std::nullopt},
      {"18446744073709551616:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(parse_time_tag(c.tag), c.ms);
  }
}

// A bracket at the start of a line can be a time, metadata or plain words. "[00:05.00 ]" is no
// time because of its blank and is taken off as metadata, while "[Chorus]" has no colon and stays
// as text. Lines with equal times keep their order in the text, so the sort has to be stable.
TEST(Lrc, Parsing) {
  const struct {
    const char* name;
    std::string text;
    bool synced;
    Lines lines;
    // Stays 0 for text without timed lines, even when it has an offset tag; in synced text the
    // last readable tag counts.
    std::int64_t offset;
  } cases[] = {
      {"two BOMs", "\xEF\xBB\xBF\xEF\xBB\xBF[00:01.00]One", true, {at(1000, "One")}, 0},
      {"inner BOM stays", "[00:01.00]a\xEF\xBB\xBF", true, {at(1000, "a\xEF\xBB\xBF")}, 0},
      {"several time tags", "[00:12.00][00:45.50]Chorus", true, {at(12000, "Chorus"), at(45500, "Chorus")}, 0},
      {"sorted by time", "[00:45.50]B\n[00:12.00]A", true, {at(12000, "A"), at(45500, "B")}, 0},
      {"equal times keep text order", "[00:05.00]x\n[00:05.00]y", true, {at(5000, "x"), at(5000, "y")}, 0},
      {"metadata and offset", "[ar:Someone]\n[ti:Song]\n[offset:+250]\n[00:01.00]a", true, {at(1000, "a")}, 250},
      {"offset spelled loosely", "[OFFSET: -100 ]\n[00:01.00]a", true, {at(1000, "a")}, -100},
      {"unreadable offset", "[offset:abc]\n[00:01.00]a", true, {at(1000, "a")}, 0},
      {"later offset wins", "[offset:5]\n[00:01.00]a\n[offset:7]", true, {at(1000, "a")}, 7},
      {"offset out of range", "[offset:9223372036854775808]\n[00:01.00]a", true, {at(1000, "a")}, 0},
      {"plain after offset", "[offset:500]\n[ar:X]\nfirst\nsecond", false, {plain("first"), plain("second")}, 0},
      {"untimed line dropped in synced", "[00:01.00]a\nChorus x2", true, {at(1000, "a")}, 0},
      {"bracket word stays in plain", "[Chorus]\nla", false, {plain("[Chorus]"), plain("la")}, 0},
      {"pause", "[00:05.00]", true, {at(5000, "")}, 0},
      {"white space collapses", "[00:05.00]   Hello    world  ", true, {at(5000, "Hello world")}, 0},
      {"plain keeps inner spaces", "Hello    world", false, {plain("Hello    world")}, 0},
      {"space in fraction is metadata", "[00:05.00 ]Hi", false, {plain("Hi")}, 0},
      {"...and dropped beside timed lines", "[00:05.00 ]Hi\n[00:06.00]b", true, {at(6000, "b")}, 0},
      {"unclosed tag", "[00:05.00", false, {plain("[00:05.00")}, 0},
      {"word tags", "[00:05.00]a <00:05.50>b", true, {at(5000, "a b")}, 0},
      {"word tags stay in plain", "a <00:05.50>b", false, {plain("a <00:05.50>b")}, 0},
      {"other angle brackets stay", "[00:01.00]<00:01.10>Hold <b> <00:01.60>on <x", true,
       {at(1000, "Hold <b> on <x")}, 0},
      {"blank edges trimmed", "\n\nFirst\n\nSecond\n\n\n", false, {plain("First"), plain(""), plain("Second")}, 0},
      {"empty", "", false, {}, 0},
      {"blank lines", "\n  \n\t\n", false, {}, 0},
      {"metadata only", "[ar:X]\n[offset:3]", false, {}, 0},
      {"CRLF", "[00:01.00]a\r\n[00:02.00]b\r\n", true, {at(1000, "a"), at(2000, "b")}, 0},
      {"lone CR", "[00:01.00]a\r[00:02.00]b\rc", true, {at(1000, "a"), at(2000, "b")}, 0},
      {"lone CR in plain text", "one\rtwo\r\rthree", false, {plain("one"), plain("two"), plain(""), plain("three")}, 0},
      {"huge minute is no time", "[153722867280913:00.00]x", false, {plain("x")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Lyrics l = parse_lrc(c.text, "file");
    EXPECT_EQ(l.synced, c.synced);
    EXPECT_EQ(l.lines, c.lines);
    EXPECT_EQ(l.file_offset_ms, c.offset);
    EXPECT_EQ(l.source, "file");
  }
  // Lines are joined by a line end with none after the last, so a blank line between verses
  // survives the round trip.
  EXPECT_EQ(parse_lrc("a\n\nb", "tags").plain_text(), "a\n\nb");
  EXPECT_EQ(parse_lrc("", "tags").plain_text(), "");
}

// Both offsets are added to the position before it is compared with the line times. At 5000 an
// extra offset of -1 gives 4999, which is still before the second line.
TEST(Lrc, CurrentLine) {
  Lyrics l = parse_lrc("[00:00.00]a\n[00:05.00]b\n[00:10.00]c", "file");
  EXPECT_EQ(l.line_at(4999, 0), 0u);
  EXPECT_EQ(l.line_at(5000, 0), 1u);
  EXPECT_EQ(l.line_at(99'999, 0), 2u);
  EXPECT_EQ(l.line_at(5000, -1), 0u);
  EXPECT_EQ(l.line_at(-1, 0), std::nullopt);
  EXPECT_EQ(l.time_to_line(2, 4000), 6000);
  // A line that has already started is 0 ms away, never a negative time.
  EXPECT_EQ(l.time_to_line(0, 4000), 0);
  // There are three lines, so index 3 is past the end and has no time.
  EXPECT_EQ(l.time_to_line(3, 0), std::nullopt);
  l.file_offset_ms = 500;
  EXPECT_EQ(l.line_at(4500, 0), 1u);
  // The file's offset brings the line nearer: 10'000 - 500 - 4'000 leaves 5'500 ms.
  EXPECT_EQ(l.time_to_line(2, 4000), 5500);

  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  l.file_offset_ms = kMax;
  // The sum of three such values does not fit 64 bits; it must still count as late and give the
  // last line.
  EXPECT_EQ(l.line_at(kMax, kMax), 2u);
  EXPECT_EQ(l.line_at(kMin, 0), std::nullopt);  // min + max is -1, before the first line
  EXPECT_EQ(l.time_to_line(2, kMax), 0);
  l.file_offset_ms = kMin;
  EXPECT_EQ(l.line_at(kMin, kMin), std::nullopt);
  EXPECT_EQ(l.line_at(kMax, 0), std::nullopt);  // max + min = -1
  // The true distance is far above the largest value, so the result stops there instead of
  // wrapping to a negative one.
  EXPECT_EQ(l.time_to_line(2, kMin), kMax);

  const Lyrics late = parse_lrc("[00:01.00]x", "file");
  EXPECT_EQ(late.line_at(999, 0), std::nullopt);
  // Plain lyrics have no times, so there is neither a current line nor a time until one.
  const Lyrics words = parse_lrc("just words", "tags");
  EXPECT_EQ(words.line_at(5000, 0), std::nullopt);
  EXPECT_EQ(words.time_to_line(0, 0), std::nullopt);
}

}  // namespace
}  // namespace tavro_core::lyrics
