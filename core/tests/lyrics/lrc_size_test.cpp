// Lyrics texts built to make the parser slow or its result large: each must
// parse in one pass and give lyrics of at most a few times its own size.

#include "lyrics/lyrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tavro_core::lyrics {
namespace {

using namespace std::chrono_literals;

// Parses on a thread of its own; none when that takes longer than `limit`
// (a guard only: the parse is linear and takes milliseconds). A parse that
// overruns is left running, so the test fails instead of hanging.
std::optional<Lyrics> parse_within(std::string text, std::chrono::seconds limit) {
  auto promise = std::make_shared<std::promise<Lyrics>>();
  std::future<Lyrics> done = promise->get_future();
  std::thread([promise, text = std::move(text)] { promise->set_value(parse_lrc(text, "tags")); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return done.get();
}

// What the lines' texts add up to: what every answer made of them repeats.
std::size_t text_bytes(const Lyrics& l) {
  std::size_t n = 0;
  for (const auto& line : l.lines) n += line.text.size();
  return n;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(LrcSize, ParsesInOnePass) {
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  struct Case {
    const char* name;
    std::string text;
    bool synced;
    std::size_t lines;
    std::size_t first_text;  // bytes of the first line's text
  };
  const Case cases[] = {
      // Each "<" once looked for a ">" to the end of the line.
      {"angle brackets", "[00:01.00]" + std::string(kSize, '<'), true, 1, kSize},
      {"angle brackets closed at the end", "[00:01.00]" + std::string(kSize, '<') + "00:02>x", true, 1, kSize},
      {"word tags one after another", "[00:01.00]" + repeated("<00:01.50>", kSize / 10), true, 1, 0},
      // Each line once looked for a "\n" to the end of the text.
      {"lines ended by CR", repeated("[00:01.00]a\r", kSize / 12), true, kSize / 12, 1},
      {"plain lines ended by CR", repeated("plain words too\r", kSize / 16), false, kSize / 16, 15},
      {"opening brackets", std::string(kSize, '['), false, 1, kSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_within(c.text, 120s);
    ASSERT_TRUE(parsed.has_value()) << "still parsing after two minutes";
    EXPECT_EQ(parsed->synced, c.synced);
    ASSERT_EQ(parsed->lines.size(), c.lines);
    EXPECT_EQ(parsed->lines[0].text.size(), c.first_text);
  }
  // The one-pass scan removes word tags as the step-by-step reading does.
  const auto tags = parse_within("[00:01.00]<<00:01.10>a<b<00:01.20>>c<00:01.30", 120s);
  ASSERT_TRUE(tags.has_value());
  ASSERT_EQ(tags->lines.size(), 1u);
  EXPECT_EQ(tags->lines[0].text, "<a<b>c<00:01.30");
}

TEST(LrcSize, TimesOfALineRepeatItsTextOnlyWithinABudget) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t lines;  // timed lines that fit the budget
  };
  const std::string words(250'000, 'w');
  const Case cases[] = {
      // 2,000 times of a 250 kB text were 500 MB of lines.
      {"many times of a long text", repeated("[0:00]", 2000) + words, 4},
      // An ".lrc" at its 512 KiB limit, one line of 43,690 tags.
      {"a full .lrc of one line", repeated("[0:00]", 43'690) + std::string(512 * 1024 - 6 * 43'690, 'w'), 7},
      // Times without text cost only their place.
      {"many times of no text", repeated("[0:00]", 43'690), 43'690},
      {"later lines after the budget", repeated("[0:00]", 2000) + words + "\n[0:01]after", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_within(c.text, 120s);
    ASSERT_TRUE(parsed.has_value()) << "still parsing after two minutes";
    EXPECT_TRUE(parsed->synced);
    EXPECT_EQ(parsed->lines.size(), c.lines);
    EXPECT_LE(text_bytes(*parsed), 4 * c.text.size());
    if (!parsed->lines.empty()) {
      EXPECT_EQ(parsed->lines.back().text.size(), parsed->lines.front().text.size());
    }
  }
  // Ordinary lyrics, a chorus sung four times among them, keep every line.
  std::string song;
  for (int i = 0; i < 40; ++i) song += "[00:" + std::to_string(10 + i) + ".00]line " + std::to_string(i) + " of the song\n";
  song += "[01:00.00][01:30.00][02:00.00][02:30.00]the chorus comes back again and again\n";
  EXPECT_EQ(parse_lrc(song, "file").lines.size(), 44u);
  // A short text may repeat a line more than four times over.
  EXPECT_EQ(parse_lrc(repeated("[0:00]", 100) + "la la la", "file").lines.size(), 100u);
}

// What plain lyrics hold: each line and its text.
std::size_t plain_bytes(const Lyrics& l) { return l.lines.size() * sizeof(LyricLine) + text_bytes(l); }

// A text of line ends alone once gave a line for each, some fifty times the
// text in all: plain lines stay within four times the text (at least
// 64 KiB) too, lines and texts counted.
TEST(LrcSize, PlainLinesStayWithinABudget) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"4 MiB of line ends between two words", "first" + std::string(4 * 1024 * 1024, '\n') + "last"},
      {"a 2 MiB answer of one-letter lines", repeated("x\n", 1024 * 1024)},
      {"64 KiB of CR LF", "x" + repeated("\r\n", 32 * 1024) + "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_within(c.text, 120s);
    ASSERT_TRUE(parsed.has_value()) << "still parsing after two minutes";
    EXPECT_FALSE(parsed->synced);
    ASSERT_FALSE(parsed->lines.empty());
    EXPECT_LE(plain_bytes(*parsed), 4 * std::max<std::size_t>(c.text.size(), 16 * 1024));
    // The lyrics end where the budget did, not with an empty line.
    EXPECT_FALSE(parsed->lines.back().text.empty());
  }
  // Ordinary plain lyrics keep every line, blank ones between verses too.
  std::string song;
  for (int verse = 0; verse < 20; ++verse) {
    for (int i = 0; i < 4; ++i) song += "a line of verse " + std::to_string(verse) + "\n";
    song += "\n";
  }
  const auto parsed = parse_lrc(song, "lrclib");
  ASSERT_EQ(parsed.lines.size(), 20u * 5 - 1);
  EXPECT_EQ(parsed.lines[4].text, "");
  EXPECT_EQ(parsed.lines.back().text, "a line of verse 19");
}

}  // namespace
}  // namespace tavro_core::lyrics
