// The player panel's texts.

#include "gui/views/player_panel.h"

#include <gtest/gtest.h>

namespace tavro::gui {
namespace {

using namespace std::chrono_literals;
using tavro_core::engine::EngineStatus;
using tavro_core::engine::TrackInfo;

TEST(PlayerPanelTexts, TimesAndTheReadOut) {
  // The seconds are cut, not rounded, and minutes do not roll over into hours: 4503.9 s is 75
  // whole minutes and 3.9 s, so "75:03".
  EXPECT_EQ(time_text(75 * 60 + 3.9), "75:03");
  EXPECT_EQ(time_text(0.0), "0:00");
  EXPECT_EQ(time_text(-4.0), "0:00");
  EXPECT_EQ(time_text(59.99), "0:59");

  EngineStatus status;
  status.position = 30s;
  TrackInfo info;
  // The length is frames divided by the sample rate, here 200 s. At 30 s in, 170 s remain, which
  // is the "-2:50" below.
  info.frames = 44100ull * 200;
  info.sample_rate = 44100;
  PlayerPanelView view;
  view.status = &status;
  view.now_playing = &info;
  EXPECT_EQ(time_readout(view), "0:30");
  view.show_remaining = true;
  EXPECT_EQ(time_readout(view), "-2:50");
  // The dragged value wins over the engine's.
  view.seek_preview = 100.0f;
  // With 100 s dragged to out of 200, elapsed and remaining are both 1:40, so here the sign alone
  // tells the two forms apart.
  EXPECT_EQ(time_readout(view), "-1:40");
  view.show_remaining = false;
  EXPECT_EQ(time_readout(view), "1:40");
  // Past the end shows the end.
  view.seek_preview = 999.0f;
  EXPECT_EQ(time_readout(view), "3:20");
  // Without a length the elapsed form and 0.
  info.frames.reset();
  view.show_remaining = true;
  view.seek_preview.reset();
  EXPECT_EQ(time_readout(view), "0:00");
  EXPECT_EQ(panel_duration(view), 0.0);
}

TEST(PlayerPanelTexts, TheMarqueeRunsOneCharacterAStepThroughItsCycle) {
  // A cycle of 50 characters 8 pixels wide.
  EXPECT_EQ(marquee_offset(0, 8.0f, 400.0f), 0.0f);
  EXPECT_EQ(marquee_offset(1, 8.0f, 400.0f), 8.0f);
  EXPECT_EQ(marquee_offset(49, 8.0f, 400.0f), 392.0f);
  EXPECT_EQ(marquee_offset(50, 8.0f, 400.0f), 0.0f);
  // Step 50000157 is 7 past a whole number of cycles, and 7 * 8 = 56. Multiplying first in float
  // would give about 4e8, where neighbouring values lie 32 apart, so the count has to be reduced
  // before precision is lost.
  EXPECT_EQ(marquee_offset(50 * 1000003 + 7, 8.0f, 400.0f), 56.0f);
  // A cycle that is no whole number of steps starts again within it.
  EXPECT_EQ(marquee_offset(2, 8.0f, 12.0f), 0.0f);
  // A cycle of 12 holds two positions, 0 and 8. Step 2 would be at 16 and goes back to 0, not to
  // the remainder 4.
  EXPECT_EQ(marquee_offset(1, 8.0f, 12.0f), 8.0f);
  // Nothing to measure: no run.
  EXPECT_EQ(marquee_offset(5, 0.0f, 400.0f), 0.0f);
  EXPECT_EQ(marquee_offset(5, 8.0f, 0.0f), 0.0f);
}

TEST(PlayerPanelTexts, TitleTagAndFormatLines) {
  PlayerPanelView view;
  EXPECT_EQ(title_line(view), "Drop files or folders here");
  TrackInfo info;
  info.path = "/m/Song.flac";
  info.codec = "flac";
  info.sample_rate = 44100;
  info.channels = 2;
  info.bits = 16;
  view.now_playing = &info;
  EXPECT_EQ(title_line(view), "Song.flac");
  EXPECT_EQ(tag_line(info), "");
  EXPECT_EQ(format_line(info), "FLAC \xC2\xB7 44.1 kHz \xC2\xB7 16-bit \xC2\xB7 stereo");
  view.title_override = "Downloading x.flac\xE2\x80\xA6";
  // The override wins even though a track is set.
  EXPECT_EQ(title_line(view), "Downloading x.flac\xE2\x80\xA6");

  tavro_core::tags::TrackTags t;
  t.title = "Song";
  t.artist = "Band";
  t.album = "Blue";
  t.year = 1999;
  t.track_no = 3;
  t.track_total = 12;
  t.disc_no = 1;
  t.disc_total = 1;
  t.track_gain_db = -6.52f;
  info.tags = t;
  EXPECT_EQ(now_playing_title(info), "Band - Song");
  // Disc 1 of 1 says nothing useful and is left out; a total of 2 brings the disc in below.
  EXPECT_EQ(tag_line(info), "Blue (1999) \xC2\xB7 track 3/12");
  info.tags->disc_total = 2;
  info.tags->disc_no = 2;
  info.tags->track_total.reset();
  EXPECT_EQ(tag_line(info), "Blue (1999) \xC2\xB7 track 3 \xC2\xB7 disc 2/2");
  info.tags->album.reset();
  info.tags->track_no.reset();
  info.tags->disc_total.reset();
  // Without an album the year stands alone, without brackets. The disc number is still 2 here, but
  // it is not shown without its total.
  EXPECT_EQ(tag_line(info), "1999");

  struct Format {
    std::uint32_t rate;
    std::uint16_t channels;
    float gain;
    const char* want;
  };
  // The rate keeps at most one decimal, so 22.05 becomes 22.1 and 48.0 becomes 48. The gain has
  // two decimals and a sign, also for zero.
  const Format formats[] = {
      {44100, 2, -6.52f, "FLAC \xC2\xB7 44.1 kHz \xC2\xB7 16-bit \xC2\xB7 stereo \xC2\xB7 RG -6.52 dB"},
      {48000, 1, 1.3f, "FLAC \xC2\xB7 48 kHz \xC2\xB7 16-bit \xC2\xB7 mono \xC2\xB7 RG +1.30 dB"},
      {22050, 6, 0.0f, "FLAC \xC2\xB7 22.1 kHz \xC2\xB7 16-bit \xC2\xB7 6 ch \xC2\xB7 RG +0.00 dB"},
  };
  for (const Format& f : formats) {
    info.sample_rate = f.rate;
    info.channels = f.channels;
    info.tags->track_gain_db = f.gain;
    EXPECT_EQ(format_line(info), f.want);
  }
}

TEST(PlayerPanelTexts, VolumeAndRepeat) {
  // The number is padded to three places, so the text has the same width from 0 to 100.
  EXPECT_EQ(volume_text(0.004f), "  0%");
  EXPECT_EQ(volume_text(0.05f), "  5%");
  EXPECT_EQ(volume_text(0.75f), " 75%");
  EXPECT_EQ(volume_text(1.0f), "100%");
  EXPECT_EQ(repeat_label(tavro_core::RepeatMode::Off), "Repeat");
  EXPECT_EQ(repeat_label(tavro_core::RepeatMode::All), "Repeat all");
  EXPECT_EQ(repeat_label(tavro_core::RepeatMode::One), "Repeat one");
}

}  // namespace
}  // namespace tavro::gui
