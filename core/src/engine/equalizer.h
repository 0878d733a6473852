#pragma once
// The equaliser's filters for one output format: the designed bands in band
// order and a state per band and channel. Engine thread only.

#include "analysis/biquad.h"
#include "settings/eq_settings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavro_core::engine {

class Equalizer {
 public:
  static constexpr std::size_t kChunkFrames = 256;

  // Designs the bands of `settings` (expected clamped) for the format; bands
  // with gain 0 or too close to the Nyquist frequency are left out.
  Equalizer(const persist::EqSettings& settings, std::uint32_t sample_rate, std::uint16_t channels);

  // One sample of channel `channel`: times the preamp, then through every
  // band in order, in 64-bit; the result back in 32-bit.
  float process(float x, std::size_t channel) {
    double y = static_cast<double>(x) * preamp_;
    BiquadState* state = states_.data() + channel;
    for (const BiquadCoefficients& band : bands_) {
      y = run_biquad(band, *state, y);
      state += channels_;
    }
    return static_cast<float>(y);
  }

  // A block of whole interleaved frames in place, with the same result,
  // sample for sample, as process() on each sample in turn; it runs band by
  // band over short chunks so that the channels' filters run side by side.
  void process_block(std::span<float> block);

  // Every filter state back to zero.
  void reset();

  const std::vector<BiquadCoefficients>& bands() const { return bands_; }
  double preamp() const { return preamp_; }
  std::size_t channels() const { return channels_; }

 private:
  std::vector<BiquadCoefficients> bands_;
  std::vector<BiquadState> states_;  // band k, channel c at k × channels + c
  double preamp_;                    // 10^(preamp_db / 20)
  std::size_t channels_;
  std::vector<double> chunk_;  // kChunkFrames frames of the block in 64-bit; sized once
};

// True when the settings process nothing at all: disabled, or the preamp
// and all ten gains exactly 0.
bool is_off(const persist::EqSettings& settings);

// The filters for the settings, or none when they are off.
std::optional<Equalizer> equalizer_for(const persist::EqSettings& settings, std::uint32_t sample_rate,
                                       std::uint16_t channels);

}  // namespace tavro_core::engine
