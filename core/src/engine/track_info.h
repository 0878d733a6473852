#pragma once
// The now-playing record of an opened file and the engine's play state.

#include "engine/gain.h"
#include "tags/tags.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavro_core::engine {

enum class PlayState : std::uint8_t {
  Stopped = 0,  // no output running; the current track (if any) waits at its position
  Playing = 1,
  Paused = 2,   // output paused; what was queued stays queued
};

// Built when a file is opened; carried by Started and Advanced and held in
// the status. Copies are deep.
struct TrackInfo {
  std::optional<std::uint64_t> frames;  // decoded length, when the decoder knows it exactly
  std::optional<std::uint32_t> bits;    // the decoder's, else the tag reader's bit depth
  std::string codec;                    // the decoding framework's short name
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::filesystem::path path;           // as asked for in Play or Preload
  std::optional<tags::TrackTags> tags;  // none when they could not be read
};

// The four optional ReplayGain values: equal when each is absent in both or
// present in both with equal floats, so a NaN is never equal.
bool gain_values_equal(const GainValues& a, const GainValues& b);

// Whether two records describe the same track: paths equal component by
// component and every other field equal, the tags' ReplayGain values
// compared with gain_values_equal.
bool same_track(const TrackInfo& a, const TrackInfo& b);

}  // namespace tavro_core::engine
