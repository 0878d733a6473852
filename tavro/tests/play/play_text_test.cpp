/*
 * Pins down the exact results of the helpers that turn play options into a transition, step the
 * volume, seek back, and format the clock, status, message and track lines. The tests call these
 * helpers directly with literal values, so no player or terminal takes part. Where a test walks a
 * table, SCOPED_TRACE puts the row's name into any failure.
 */
#include "cli/play_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavro::cli {
namespace {

using namespace std::chrono_literals;
using tavro_core::Transition;

// Crossfade is chosen because it is set, not because it is above zero: 0.0 with a gap of 2.0 still
// gives Crossfade of length 0. NaN has its own row because comparisons with it are false, so an
// ordinary clamp can let it through.
TEST(PlayTransition, CrossfadeWinsAndSecondsAreClamped) {
  const struct {
    const char* name;
    std::optional<float> crossfade, gap;
    Transition kind;
    std::chrono::nanoseconds length;
  } rows[] = {
      {"neither", std::nullopt, std::nullopt, Transition::Gapless, 0ns},
      {"crossfade 5 gives 3", 5.0f, std::nullopt, Transition::Crossfade, 3s},
      {"gap -1 gives 0", std::nullopt, -1.0f, Transition::Gap, 0ns},
      {"crossfade 0 stays crossfade", 0.0f, 2.0f, Transition::Crossfade, 0ns},
      {"gap 1.5", std::nullopt, 1.5f, Transition::Gap, 1500ms},
      {"NaN counts as 0", std::nanf(""), std::nullopt, Transition::Crossfade, 0ns},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CliCommand::Play options;
    options.crossfade = row.crossfade;
    options.gap = row.gap;
    const auto got = play_transition(options);
    EXPECT_EQ(got.kind, row.kind);
    EXPECT_EQ(got.length, row.length);
  }
}

TEST(Volume, StepsOfFivePercentWithinBounds) {
  EXPECT_EQ(volume_step(1.0f, 0.05f), 1.0f);
  float v = 1.0f;
  // Nineteen steps down from 1.0 leave 1.0 - 19 * 0.05 = 0.05.
  for (int i = 0; i < 19; ++i) v = volume_step(v, -0.05f);
  EXPECT_NEAR(v, 0.05f, 1e-6);
  v = volume_step(v, -0.05f);
  // Compared exactly: float error built up over twenty steps must not leave a tiny volume above
  // silence.
  EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(volume_step(v, -0.05f), 0.0f);
  EXPECT_NEAR(volume_step(0.33f, 0.05f), 0.40f, 1e-6);  // rounded onto the 5% grid
}

TEST(SeekAndClock, Texts) {
  EXPECT_EQ(seek_back(3s), 0ns);
  EXPECT_EQ(seek_back(70500ms), 65500ms);
  EXPECT_EQ(clock_text(187s), "3:07");
  // 4503 s is 75 * 60 + 3. Minutes run past 59 without an hours field, and the 900 ms are dropped,
  // not rounded up.
  EXPECT_EQ(clock_text(4503s + 900ms), "75:03");
  EXPECT_EQ(status_text(tavro_core::engine::PlayState::Paused, 3s, 187s, 0.95f), "  || 0:03 / 3:07  vol 95%");
  EXPECT_EQ(status_text(tavro_core::engine::PlayState::Stopped, 0s, std::nullopt, 1.0f), "  [] 0:00 / --:--  vol 100%");
  EXPECT_EQ(status_text(tavro_core::engine::PlayState::Playing, 61s, 62s, 0.0f), "  > 1:01 / 1:02  vol 0%");
}

// Every text a message line carries comes through escaped; only a terminal
// gets the codes that redraw the status line.
TEST(MessageLine, EscapedAndPlainOffATerminal) {
  EXPECT_EQ(message_line("hi", true), "\r\x1b[2Khi\r\n");
  EXPECT_EQ(message_line("hi", false), "hi\n");
  // Holds a window-title sequence, a clear-screen sequence, a carriage return and two bytes that
  // are not valid UTF-8. Each bad byte becomes its own U+FFFD, written as EF BF BD in the expected
  // text.
  const std::string title = "[1/1] \x1b]0;owned\x07 \x1b[2J\r\x9b\xff";
  const std::string escaped = "[1/1] \\u{1b}]0;owned\\u{07} \\u{1b}[2J\\r\xEF\xBF\xBD\xEF\xBF\xBD";
  EXPECT_EQ(message_line(title, true), "\r\x1b[2K" + escaped + "\r\n");
  EXPECT_EQ(message_line(title, false), escaped + "\n");
}

TEST(NowPlaying, LinesByWhatTheTagsKnow) {
  tavro_core::engine::TrackInfo base;
  base.path = "/m/a.flac";
  base.codec = "flac";
  base.sample_rate = 44100;
  base.channels = 2;
  tavro_core::tags::TrackTags full;
  full.artist = "Ann";
  full.title = "Song";
  full.album = "Disc";
  full.year = 1999;
  // The two gains differ in sign and size, so picking the wrong one for a mode shows up in the
  // text.
  full.track_gain_db = -6.5f;
  full.album_gain_db = 1.25f;
  tavro_core::tags::TrackTags artist_only;
  artist_only.artist = "Ann";
  tavro_core::tags::TrackTags title_only;
  title_only.title = "Song";
  title_only.album = "Disc";

  const struct {
    const char* name;
    std::optional<tavro_core::tags::TrackTags> tags;
    std::optional<std::uint32_t> bits;
    tavro_core::ReplayGainMode mode;
    std::vector<std::string> lines;
  } rows[] = {
      {"no tags", std::nullopt, std::nullopt, tavro_core::ReplayGainMode::Off,
       {"[2/5] /m/a.flac", "  flac 44100 Hz 2 ch"}},
      {"everything", full, 16, tavro_core::ReplayGainMode::Track,
       {"[2/5] Ann - Song", "  Disc (1999)", "  flac 44100 Hz 16-bit 2 ch, RG -6.50 dB"}},
      {"album gain in album mode", full, 16, tavro_core::ReplayGainMode::Album,
       {"[2/5] Ann - Song", "  Disc (1999)", "  flac 44100 Hz 16-bit 2 ch, RG +1.25 dB"}},
      {"artist without title shows the path", artist_only, std::nullopt, tavro_core::ReplayGainMode::Off,
       {"[2/5] /m/a.flac", "  flac 44100 Hz 2 ch"}},
      {"title alone", title_only, std::nullopt, tavro_core::ReplayGainMode::Off,
       {"[2/5] Song", "  Disc", "  flac 44100 Hz 2 ch"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto info = base;
    info.tags = row.tags;
    info.bits = row.bits;
    EXPECT_EQ(now_playing_lines(info, 2, 5, row.mode), row.lines);
  }
}

}  // namespace
}  // namespace tavro::cli
