/*
 * Turns a file's loudness values into the one number its samples are multiplied by. gain_for
 * chooses the source, tags or measured levels, and does not mix the two; gain_factor then chooses
 * by mode within that source and converts decibels to a linear factor.
 */
#include "engine/gain.h"

#include <algorithm>
#include <cmath>

namespace tavro_core::engine {

GainValues gain_values_of(const tags::TrackTags& tags) {
  return {.track_gain = tags.track_gain_db,
          .track_peak = tags.track_peak,
          .album_gain = tags.album_gain_db,
          .album_peak = tags.album_peak};
}

GainValues gain_for(const std::filesystem::path& path, const std::optional<tags::TrackTags>& tags,
                    const library::Levels& levels) {
  // A tag with only a peak does not count here: a measured level, when there is one, replaces it,
  // peak included.
  if (tags && (tags->track_gain_db || tags->album_gain_db)) return gain_values_of(*tags);
  if (const auto found = levels.find(path); found != levels.end()) {
    // A measured level is a track value; album mode falls back to it.
    return {.track_gain = found->second.gain_db,
            .track_peak = found->second.peak,
            .album_gain = std::nullopt,
            .album_peak = std::nullopt};
  }
  return tags ? gain_values_of(*tags) : GainValues{};
}

float gain_factor(const GainSettings& settings, const GainValues& values) {
  std::optional<float> gain;
  std::optional<float> peak;
  switch (settings.mode) {
    case ReplayGainMode::Off:
      return 1.0f;
    case ReplayGainMode::Track:
      // Gain and peak fall back separately, so a track gain can end up paired with an album peak.
      gain = values.track_gain ? values.track_gain : values.album_gain;
      peak = values.track_peak ? values.track_peak : values.album_peak;
      break;
    case ReplayGainMode::Album:
      gain = values.album_gain ? values.album_gain : values.track_gain;
      peak = values.album_peak ? values.album_peak : values.track_peak;
      break;
  }
  if (!gain) return 1.0f;
  // std::clamp would let a NaN through, hence the test before it.
  const float preamp = std::isnan(settings.preamp_db) ? 0.0f : std::clamp(settings.preamp_db, -15.0f, 15.0f);
  float factor = std::pow(10.0f, (preamp + *gain) / 20.0f);
  // A gain of +6 dB gives about 1.995; with a peak of 0.8 it is held to 1 / 0.8 = 1.25.
  if (settings.prevent_clipping && peak && *peak > 0.0f) factor = std::min(factor, 1.0f / *peak);
  return factor;
}

}  // namespace tavro_core::engine
