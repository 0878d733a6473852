// The lyrics panel's sizes and texts, and its arms on App.

#include "gui/views/lyrics_panel.h"

#include "gui/app/app.h"
#include "gui/app/requests.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "gui/workers/lyrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tavro::gui {
namespace {

namespace core = tavro_core::lyrics;

// Builds synced lyrics without a file. The lines are taken by value so that their texts can be
// moved out.
core::Lyrics timed(std::vector<std::pair<std::int64_t, std::string>> lines, std::int64_t file_offset = 0) {
  core::Lyrics l;
  l.synced = true;
  l.file_offset_ms = file_offset;
  l.source = "file";
  for (auto& [t, text] : lines) l.lines.push_back(core::LyricLine{t, std::move(text)});
  return l;
}

TEST(LyricsSizes, FontSizeFromHeightWidthAndTheLongestLine) {
  // Two characters lie below the minimum of 20 that the size calculation assumes, and the 80 of
  // the next one above the maximum of 60, so both limits are exercised.
  const core::Lyrics short_lines = timed({{0, "la"}});
  const core::Lyrics long_line = timed({{0, std::string(80, 'x')}});
  // 40 characters of two bytes each count as 40.
  std::string accented;
  // The text has 80 bytes. Counted as bytes it would hit the limit of 60 and give a smaller font
  // than its 40 characters do.
  for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";
  const core::Lyrics wide_chars = timed({{0, accented}});
  struct Row {
    const char* name;
    const core::Lyrics* lyrics;
    float w, h, expected;
  };
  // The smaller of two sizes wins and is then held between 12 and 34. The width gives (W − 28) /
  // (characters × 0.55 × 1.33), so the widths below are that formula turned round for a size of
  // 15. For the height, 2.3 × 8 × 20 above the 34 gives exactly 20. The other dimension is made
  // large enough not to matter.
  const Row rows[] = {
      // (H − 34) × 0.125 / 2.3: 220 high gives 10.1, so the floor 12.
      {"low panel falls to the floor", &short_lines, 2000.0f, 220.0f, 12.0f},
      {"height decides", &short_lines, 2000.0f, 34.0f + 2.3f * 8.0f * 20.0f, 20.0f},
      {"no lyrics count as 20 characters", nullptr, 28.0f + 20.0f * 0.55f * 1.33f * 15.0f, 2000.0f, 15.0f},
      {"short lines count as 20", &short_lines, 28.0f + 20.0f * 0.55f * 1.33f * 15.0f, 2000.0f, 15.0f},
      {"a long line counts as 60", &long_line, 28.0f + 60.0f * 0.55f * 1.33f * 15.0f, 2000.0f, 15.0f},
      {"characters, not bytes", &wide_chars, 28.0f + 40.0f * 0.55f * 1.33f * 15.0f, 2000.0f, 15.0f},
      {"narrow panel falls to 12", &long_line, 200.0f, 2000.0f, 12.0f},
      {"a huge panel stops at 34", &short_lines, 10000.0f, 10000.0f, 34.0f},
      {"no size at all", &short_lines, 0.0f, 0.0f, 12.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_NEAR(lyrics::font_size(r.lyrics, r.w, r.h), r.expected, 1e-3f);
  }
}

TEST(LyricsSizes, LongCurrentLineShrinksToElevenAndNoFurther) {
  struct Row {
    const char* name;
    std::size_t chars;
    float size, factor, width, expected;
  };
  // A line is chars × size × factor wide. 100 × 16 × 0.5 = 800 does not fit into 640, so the size
  // becomes 640 / 50 = 12.8. In the last row 172 / 110 would be about 1.6, and the floor of 11
  // holds even though the line then does not fit.
  const Row rows[] = {
      {"fits: unchanged", 10, 12.0f * 1.33f, 0.55f, 500.0f, 12.0f * 1.33f},
      {"exactly fits", 100, 10.0f, 0.5f, 500.0f, 10.0f},
      {"shrinks to fit", 100, 16.0f, 0.5f, 640.0f, 12.8f},
      {"stops at 11", 200, 15.96f, 0.55f, 172.0f, 11.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_NEAR(lyrics::fitted_size(r.chars, r.size, r.factor, r.width), r.expected, 1e-3f);
  }
}

TEST(LyricsSizes, RowWindowKeepsTheCurrentLineInTheMiddleRow) {
  struct Row {
    const char* name;
    std::optional<std::size_t> current;
    float base, height;
    std::size_t rows;
    std::ptrdiff_t first;
  };
  // The first row is the current line less half the rows, rounded down: 5 − 3 = 2 for six rows, 0
  // − 2 = −2 for five. The extra 1.0 in the odd case keeps float rounding from turning five rows
  // into four.
  const Row rows[] = {
      // p = 27.6: (220 − 34) / 27.6 = 6.7 → 6 rows, the current in row 3.
      {"six rows", 5, 12.0f, 220.0f, 6, 2},
      {"before the first line: line 0 in the middle", std::nullopt, 12.0f, 220.0f, 6, -3},
      {"odd count", 0, 12.0f, 34.0f + 27.6f * 5.0f + 1.0f, 5, -2},
      {"too low for a row still shows one", 7, 12.0f, 40.0f, 1, 7},
      {"no height at all", 7, 12.0f, 0.0f, 1, 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const lyrics::RowWindow w = lyrics::row_window(r.current, r.base, r.height);
    EXPECT_EQ(w.rows, r.rows);
    EXPECT_EQ(w.first, r.first);
    EXPECT_FLOAT_EQ(w.pitch, 2.3f * r.base);
  }
}

TEST(LyricsTiming, CurrentLineAndClickTargetWithBothOffsets) {
  const core::Lyrics l = timed({{1'000, "one"}, {10'000, "two"}, {20'000, "three"}});
  // Carries an offset of its own, 300 ms, next to the user's offset passed in each call.
  const core::Lyrics shifted = timed({{1'000, "one"}, {10'000, "two"}}, 300);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* name;
    const core::Lyrics* lyrics;
    std::int64_t position, user;
    std::optional<std::size_t> current;
  };
  // The current line is the last one whose time is not after position + user offset + own offset:
  // 9'700 + 300 reaches 10'000 exactly and counts. At the largest position the sum would overflow
  // and wrap to a negative time, which would leave no current line.
  const Row rows[] = {
      {"before the first line", &l, 999, 0, std::nullopt},
      {"at a start", &l, 10'000, 0, 1},
      {"user +500 makes it current 500 earlier", &l, 9'500, 500, 1},
      {"just before that", &l, 9'499, 500, 0},
      {"the lyrics' own offset adds too", &shifted, 9'700, 0, 1},
      {"sums saturate instead of wrapping", &l, kMax, 60'000, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(lyrics::current_line(*r.lyrics, r.position, r.user), r.current);
  }
  // A click seeks to where the line becomes current, never below 0.
  EXPECT_EQ(lyrics::seek_target(10'000, 500, 0), 9'500u);
  // The inverse of current_line: both offsets are subtracted, so seeking there makes the clicked
  // line current at once. 1'000 − 1'500 would be negative and gives 0, and the smallest time
  // saturates before it is raised to 0.
  EXPECT_EQ(lyrics::seek_target(10'000, 0, 300), 9'700u);
  EXPECT_EQ(lyrics::seek_target(1'000, 1'500, 0), 0u);
  EXPECT_EQ(lyrics::seek_target(std::numeric_limits<std::int64_t>::min(), 60'000, 0), 0u);
}

TEST(LyricsTiming, OffsetShiftsSaturateAndClamp) {
  struct Row {
    std::int64_t offset, delta, expected;
  };
  // The offset stays within a minute either way: 59'800 + 500 is cut to 60'000. The extreme deltas
  // would overflow if they were added before any check, as −60'000 plus the smallest value does.
  const Row rows[] = {
      {0, 500, 500},
      {59'800, 500, 60'000},
      {60'000, 500, 60'000},
      {-59'800, -500, -60'000},
      {0, std::numeric_limits<std::int64_t>::max(), 60'000},
      {-60'000, std::numeric_limits<std::int64_t>::min(), -60'000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.offset);
    EXPECT_EQ(lyrics::shifted_offset(r.offset, r.delta), r.expected);
  }
}

TEST(LyricsFooter, OffsetAndSourceTexts) {
  struct Row {
    std::int64_t ms;
    const char* text;
  };
  // One decimal, with half a tenth rounded away from zero, so −50 ms reads "-0.1 s". The smallest
  // value is there because its magnitude does not fit into the same signed type and cannot simply
  // be negated.
  const Row rows[] = {{0, "on time"},    {500, "+0.5 s"},    {-1'500, "-1.5 s"}, {60'000, "+60.0 s"},
                      {-60'000, "-60.0 s"}, {1'000, "+1.0 s"}, {-50, "-0.1 s"},
                      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775.8 s"}};
  for (const Row& r : rows) EXPECT_EQ(lyrics::offset_text(r.ms), r.text) << r.ms;

  struct Source {
    const char* key;
    const char* text;
    bool report;
  };
  // Lyrics from the song's own file or tags offer no report; those fetched from elsewhere do. The
  // key "home" is not one of the fixed names and is treated like "server".
  const Source sources[] = {{"file", "From the song's .lrc file", false},
                            {"tags", "From the song's tags", false},
                            {"lrclib", "", true},
                            {"server", "From the server", true},
                            {"home", "From the server", true}};
  for (const Source& s : sources) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(lyrics::source_text(s.key), s.text);
    EXPECT_EQ(lyrics::offers_report(s.key), s.report);
  }
}

// The arms, with the lyrics thread's channel in the test's hand.
class LyricsArms : public ::testing::Test {
 protected:
  // The app gets the sending end and believes a lyrics thread is running, while the test keeps the
  // receiving end and reads the commands. A song must be playing, since requests and answers are
  // matched by its path.
  void SetUp() override {
    auto [tx, rx] = tavro_core::base::channel<LyricsCommand>();
    app_.lyrics_sender = std::move(tx);
    rx_.emplace(std::move(rx));
    app_.lyrics = true;
    tavro_core::engine::TrackInfo track;
    track.path = "/music/song.flac";
    app_.now_playing = track;
  }

  // Takes what is waiting without blocking and empties the channel, so a second call sees only
  // newer commands. Some tests call it just to throw earlier ones away.
  std::vector<LyricsCommand> sent() {
    std::vector<LyricsCommand> out;
    while (auto c = rx_->try_recv()) out.push_back(std::move(*c));
    return out;
  }

  // Plays the thread's answer. Without lyrics the pointer stays null, which is how the panel
  // learns that nothing was found.
  void arrive(const std::filesystem::path& path, std::optional<core::Lyrics> lyr, std::int64_t offset = 0) {
    std::shared_ptr<const Lyrics> answer;
    if (lyr) answer = std::make_shared<const Lyrics>(Lyrics{std::move(*lyr), offset});
    update(app_, msg::LyricsArrived{path, std::move(answer)});
  }

  App app_ = make_app({}, {});
  std::optional<tavro_core::base::Receiver<LyricsCommand>> rx_;
};

TEST_F(LyricsArms, LookupAnswerForTheShownSongOnly) {
  request_lyrics(app_);
  EXPECT_EQ(app_.lyrics_panel.state, LyricsPanel::State::Looking);
  auto asked = sent();
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<lyrics::Lookup>(asked[0]));
  EXPECT_EQ(std::get<lyrics::Lookup>(asked[0]).path, "/music/song.flac");

  arrive("/music/other.flac", timed({{0, "x"}}));
  // An answer for a song no longer shown is ignored, and the panel goes on waiting for its own.
  EXPECT_EQ(app_.lyrics_panel.state, LyricsPanel::State::Looking);
  arrive("/music/song.flac", timed({{0, "x"}}), 1'500);
  EXPECT_EQ(app_.lyrics_panel.state, LyricsPanel::State::Shown);
  // The user's stored offset comes along with the answer; the panel does not ask for it
  // separately.
  EXPECT_EQ(app_.lyrics_panel.user_offset_ms, 1'500);
  // The same song again asks nothing; another song starts afresh.
  request_lyrics(app_);
  EXPECT_TRUE(sent().empty());
  app_.now_playing->path = "/music/next.flac";
  request_lyrics(app_);
  EXPECT_EQ(app_.lyrics_panel.state, LyricsPanel::State::Looking);
  // The old song's lyrics are dropped when the new lookup starts, not when its answer comes, so
  // they are never shown against the wrong song.
  EXPECT_EQ(app_.lyrics_panel.lyrics, nullptr);
  arrive("/music/next.flac", std::nullopt);
  EXPECT_EQ(app_.lyrics_panel.state, LyricsPanel::State::NotFound);
}

TEST_F(LyricsArms, ShiftClampsAndStoresOnlyWhileShown) {
  request_lyrics(app_);
  update(app_, msg::ShiftLyrics{500});
  // Removes the lookup from the channel, so the count at the end covers only what the two later
  // presses send.
  sent();
  EXPECT_EQ(app_.lyrics_panel.user_offset_ms, 0);
  arrive("/music/song.flac", timed({{0, "x"}}), 59'800);
  update(app_, msg::ShiftLyrics{500});
  // The first press was already cut from 60'300 to 60'000, so this one changes nothing.
  update(app_, msg::ShiftLyrics{500});
  EXPECT_EQ(app_.lyrics_panel.user_offset_ms, 60'000);
  // The press at the limit stores nothing again.
  const auto stored = sent();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(std::get<lyrics::SetOffset>(stored[0]).offset_ms, 60'000);
  EXPECT_EQ(std::get<lyrics::SetOffset>(stored[0]).path, "/music/song.flac");
}

TEST_F(LyricsArms, WrongLyricsReportsThenLooksAgain) {
  app_.prefs.lyrics_online = true;
  request_lyrics(app_);
  arrive("/music/song.flac", timed({{0, "x"}}));
  // Clears the first lookup away, which leaves just the commands caused by the report.
  sent();
  update(app_, msg::ReportWrongLyrics{});
  EXPECT_EQ(app_.lyrics_panel.state, LyricsPanel::State::Looking);
  const auto c = sent();
  ASSERT_EQ(c.size(), 2u);
  // The order matters: both commands share one channel, so the thread handles the report before it
  // looks again.
  EXPECT_EQ(std::get<lyrics::ReportWrong>(c[0]).path, "/music/song.flac");
  EXPECT_TRUE(std::get<lyrics::Lookup>(c[1]).online);
}

TEST_F(LyricsArms, AThreadThatEndedShowsNoLyricsAtOnce) {
  // Destroying the receiver is what the app would notice if the thread had ended: its next send
  // fails.
  rx_.reset();
  request_lyrics(app_);
  EXPECT_EQ(app_.lyrics_panel.state, LyricsPanel::State::NotFound);
  // The dead sender is dropped after the failed send. The panel goes straight to NotFound, since
  // no answer could ever end the Looking state.
  EXPECT_FALSE(app_.lyrics_sender.has_value());
  // Without a thread the report is not even attempted.
  update(app_, msg::ReportWrongLyrics{});
  EXPECT_EQ(app_.lyrics_panel.state, LyricsPanel::State::NotFound);
}

TEST_F(LyricsArms, LineClickSeeksAndShowsThePositionAtOnce) {
  update(app_, msg::LyricLineClicked{9'500});
  // The position is set by the update itself, without waiting for an engine to report it, so the
  // highlighted line follows the click at once.
  EXPECT_EQ(app_.status.position, std::chrono::milliseconds(9'500));
  // The largest unsigned value turned straight into signed milliseconds would be negative, so it
  // has to be limited first.
  update(app_, msg::LyricLineClicked{std::numeric_limits<std::uint64_t>::max()});
  EXPECT_GT(app_.status.position.count(), 0);
}

}  // namespace
}  // namespace tavro::gui
