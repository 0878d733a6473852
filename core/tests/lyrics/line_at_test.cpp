/*
 * For lyrics not sorted by time, the current line is the last one in list order whose time has
 * been reached. The result is an index into the list, or none when no line has started.
 */
#include "lyrics/lyrics.h"

#include <gtest/gtest.h>

namespace tavro_core::lyrics {
namespace {

Lyrics timed(std::initializer_list<std::int64_t> times) {
  Lyrics l;
  l.synced = true;
  for (const auto t : times) l.lines.push_back(LyricLine{t, "x"});
  return l;
}

// A server's lyrics keep the server's order, which need not be by time.
TEST(LyricsLineAt, UnsortedLinesGiveTheLastStartedLineInListOrder) {
  struct Case {
    const char* name;
    Lyrics lyrics;
    std::int64_t position;
    std::optional<std::size_t> want;
  };
  // At 6'000 the times 0, 10'000 and 5'000 give index 2, past a line that has not started.
  const Case cases[] = {
      {"later line out of order", timed({0, 10'000, 5'000}), 6'000, 2},
      {"first in list is latest", timed({10'000, 0, 5'000}), 1'000, 1},
      {"only the first has started", timed({0, 10'000, 20'000, 30'000, 40'000}), 1'000, 0},
      {"none started", timed({3'000, 2'000}), 1'000, std::nullopt},
      {"sorted", timed({0, 5'000, 10'000}), 5'000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lyrics.line_at(c.position, 0), c.want);
  }
}

}  // namespace
}  // namespace tavro_core::lyrics
