#pragma once
// The ReplayGain or measured-loudness factor of a track: which of the file's
// values count (its tags first, then the measured levels) and the factor the
// engine's setting makes of them.

#include "library/db/measurements.h"
#include "settings/play_modes.h"
#include "tags/tags.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace tavro_core::engine {

// The engine's ReplayGain setting (SetReplayGain).
struct GainSettings {
  float preamp_db = 0.0f;  // clamped to [−15, 15] when used
  ReplayGainMode mode = ReplayGainMode::Off;
  bool prevent_clipping = true;  // keep the file's peak at or below full scale
  friend bool operator==(const GainSettings&, const GainSettings&) = default;
};

// The four ReplayGain values of one file. Equal when each is absent in both
// or present in both with equal floats, so a NaN never compares equal.
struct GainValues {
  std::optional<float> track_gain = std::nullopt;  // dB
  std::optional<float> track_peak = std::nullopt;  // linear sample peak
  std::optional<float> album_gain = std::nullopt;  // dB
  std::optional<float> album_peak = std::nullopt;  // linear
  friend bool operator==(const GainValues&, const GainValues&) = default;
};

GainValues gain_values_of(const tags::TrackTags& tags);

// Measured levels by file, shared read-only with the engine and replaced
// whole (SetLevels).
using SharedLevels = std::shared_ptr<const library::Levels>;

// The values that count for a file: its tags' when they carry a track or an
// album gain; else its measured level when `levels` has one for `path`
// (compared component by component); else the tags' (gainless) values, or
// none at all when the tags could not be read.
GainValues gain_for(const std::filesystem::path& path, const std::optional<tags::TrackTags>& tags,
                    const library::Levels& levels);

// The factor a track's frames are multiplied by: 1 with the mode off or no
// gain for the mode, else 10^((preamp + gain) / 20), held under 1 / peak
// when clipping prevention is on and a peak above 0 is known.
float gain_factor(const GainSettings& settings, const GainValues& values);

}  // namespace tavro_core::engine
