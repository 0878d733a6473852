/*
 * Checks the two stages that lead from a track's gain data to the factor its samples are
 * multiplied by. gain_for picks the values from the tags or, when these hold no gain, from the
 * measured levels; gain_factor combines such values with the settings. Both are tested by tables
 * whose row names appear in failures, and the second test ends by joining the stages.
 */
#include "engine/gain.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavro_core::engine {
namespace {

TEST(GainFactor, ModesGainsAndPeaks) {
  struct Case {
    const char* name;
    GainSettings settings;
    GainValues values;
    float want;
  };
  const GainSettings track{.preamp_db = 0, .mode = ReplayGainMode::Track, .prevent_clipping = false};
  const GainSettings album{.preamp_db = 0, .mode = ReplayGainMode::Album, .prevent_clipping = false};
  const GainSettings loud{.preamp_db = 20, .mode = ReplayGainMode::Track, .prevent_clipping = false};
  GainSettings loud_safe = loud;
  loud_safe.prevent_clipping = true;
  GainSettings album_safe = album;
  album_safe.prevent_clipping = true;
  GainSettings track_safe = track;
  track_safe.prevent_clipping = true;
  // The factor is 10^(dB / 20), capped at 1 / peak when clipping is prevented: 15 + 3 = 18 dB
  // would be 7.94, but a peak of 0.5 allows 2.0. In the row with separate choices, the album peak
  // of 0.2 allows 5, so 10 dB keeps its 3.16; the track peak of 0.4 would have cut it to 2.5.
  const Case cases[] = {
      {"mode off", {.preamp_db = 6, .mode = ReplayGainMode::Off}, {.track_gain = -6}, 1.0f},
      {"track gain -6", track, {.track_gain = -6}, 0.501187f},
      {"no gain", track, {.track_peak = 0.5f}, 1.0f},
      {"preamp +20 acts as +15", loud, {.track_gain = 3}, std::pow(10.0f, 18.0f / 20.0f)},
      {"clipping prevention", loud_safe, {.track_gain = 3, .track_peak = 0.5f}, 2.0f},
      {"album mode, only a track gain", album, {.track_gain = -3}, std::pow(10.0f, -3.0f / 20.0f)},
      {"album mode prefers the album gain", album, {.track_gain = -3, .album_gain = -9},
       std::pow(10.0f, -9.0f / 20.0f)},
      {"track mode, only album values", track_safe, {.album_gain = 12, .album_peak = 0.8f}, 1.25f},
      {"peak chosen apart from the gain", album_safe, {.track_gain = 10, .track_peak = 0.4f, .album_peak = 0.2f},
       std::pow(10.0f, 10.0f / 20.0f)},
      {"a peak of 0 is no peak", track_safe, {.track_gain = 6, .track_peak = 0.0f}, std::pow(10.0f, 6.0f / 20.0f)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_NEAR(gain_factor(row.settings, row.values), row.want, 1e-5);
  }
}

TEST(GainFor, TagsFirstThenMeasuredLevels) {
  library::Levels levels;
  levels[std::filesystem::path("/music/a/one.flac")] = {.gain_db = -4.0f, .peak = 0.9f};
  levels[std::filesystem::path("/music/a/two.flac")] = {.gain_db = -2.0f, .peak = std::nullopt};

  tags::TrackTags with_gain;
  with_gain.album_gain_db = -7.0f;
  tags::TrackTags without_gain;
  without_gain.track_peak = 0.7f;

  struct Case {
    const char* name;
    const char* path;
    std::optional<tags::TrackTags> tags;
    GainValues want;
  };
  // A level replaces the tags' values whole, peak included: 0.9 wins over the tagged 0.7. Doubled
  // slashes do not matter to the lookup, but "." and ".." are not resolved, so such a path finds
  // no level.
  const Case cases[] = {
      {"tags with a gain ignore the level", "/music/a/one.flac", with_gain, {.album_gain = -7.0f}},
      {"tags without a gain use the level", "/music/a/one.flac", without_gain,
       {.track_gain = -4.0f, .track_peak = 0.9f}},
      {"unreadable tags use the level", "/music/a/two.flac", std::nullopt, {.track_gain = -2.0f}},
      {"paths compare by component", "/music//a/./../a/two.flac", std::nullopt, {}},
      {"same components", "/music//a/two.flac", std::nullopt, {.track_gain = -2.0f}},
      {"neither", "/music/b/three.flac", without_gain, {.track_peak = 0.7f}},
      {"nothing at all", "/music/b/three.flac", std::nullopt, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(gain_for(row.path, row.tags, levels), row.want);
  }
  const GainSettings track{.preamp_db = 0, .mode = ReplayGainMode::Track, .prevent_clipping = true};
  // The cap only lowers: a peak of 0.7 would leave room for 1.43, yet without a gain the factor
  // stays 1.
  EXPECT_EQ(gain_factor(track, gain_for("/music/b/three.flac", without_gain, levels)), 1.0f);
}

TEST(GainValues, NaNIsNeverEqual) {
  const GainValues a{.track_gain = std::nanf("")};
  EXPECT_NE(a, a);
  EXPECT_EQ(GainValues{}, GainValues{});
  EXPECT_NE(GainValues{.album_peak = 1.0f}, GainValues{});
}

}  // namespace
}  // namespace tavro_core::engine
