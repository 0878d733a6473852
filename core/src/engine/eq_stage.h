#pragma once
// The equaliser as the engine runs it: the requested setting, the filters
// built from it for the open output, and the change-over from the old
// filters to the new ones as a linear cross-fade over 2048 frames, so a
// change never clicks. Engine thread only.

#include "engine/equalizer.h"
#include "settings/eq_settings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tavro_core::engine {

class EqStage {
 public:
  static constexpr std::size_t CHANGE_OVER_FRAMES = 2048;

  // Builds the filters for a newly opened output from the requested setting,
  // with no change-over.
  void open(std::uint32_t sample_rate, std::uint16_t channels);
  // Drops the filters; the requested setting stays for the next opening.
  void close();

  // SetEq: keeps the clamped setting as requested and, with an output open
  // and a setting that differs from the active one, starts the change-over
  // to its filters (a change-over still running loses its old filters).
  void set(const persist::EqSettings& settings);

  // A seek: the change-over ends at once and the filters forget the signal.
  void seek_reset();

  // Filters a block of whole interleaved frames in place. Nothing happens
  // without an output, or when the setting is off and no change-over runs.
  void process(std::span<float> block);

  bool is_open() const { return open_; }
  bool changing_over() const { return fading_; }
  const persist::EqSettings& requested() const { return requested_; }
  const persist::EqSettings& active() const { return active_; }

 private:
  persist::EqSettings requested_;  // the last clamped SetEq payload
  persist::EqSettings active_;     // what `current_` was built from
  bool open_ = false;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  std::optional<Equalizer> current_;   // none: off
  std::optional<Equalizer> previous_;  // the filters faded out; none: off (only while fading_)
  bool fading_ = false;
  std::size_t counter_ = 0;  // change-over frames done, 0 … 2047
};

}  // namespace tavro_core::engine
