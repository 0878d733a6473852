/*
 * Runs sound through a preamp and then a chain of second-order filters in 64-bit floating point,
 * going back to float only at the end. The constructor keeps just the bands that design_band
 * returns and sizes the state and work buffers once, so process_block allocates nothing. Filter
 * states carry over from block to block until reset clears them.
 */
#include "engine/equalizer.h"

#include "engine/eq_design.h"

#include <algorithm>
#include <cmath>

namespace tavro_core::engine {

Equalizer::Equalizer(const persist::EqSettings& settings, std::uint32_t sample_rate, std::uint16_t channels)
    : preamp_(std::pow(10.0, static_cast<double>(settings.preamp_db) / 20.0)),
      channels_(std::max<std::size_t>(channels, 1)) {
  // Skipped bands shift the later ones down: with 31 Hz at 0 dB, bands_[0] can be the 62 Hz
  // filter.
  for (std::size_t i = 0; i < eq::BAND_FREQUENCIES_HZ.size(); ++i) {
    if (const auto band = eq::design_band(i, eq::BAND_FREQUENCIES_HZ[i], settings.gains_db[i], sample_rate)) {
      bands_.push_back(*band);
    }
  }
  // One state per band and channel, grouped by band: in stereo, bands_[1] owns entries 2 and 3.
  states_.assign(bands_.size() * channels_, BiquadState{});
  chunk_.assign(kChunkFrames * channels_, 0.0);
}

namespace {

// One band over `n` frames of one channel, its state held in registers.
void run_band(const BiquadCoefficients& c, BiquadState& state, double* x, std::size_t n, std::size_t stride) {
  BiquadState s = state;
  for (std::size_t i = 0; i < n; ++i) x[i * stride] = run_biquad(c, s, x[i * stride]);
  state = s;
}

// The same for both channels of stereo at once: two independent chains.
void run_band_stereo(const BiquadCoefficients& c, BiquadState& left, BiquadState& right, double* x, std::size_t n) {
  BiquadState l = left;
  BiquadState r = right;
  for (std::size_t i = 0; i < n; ++i) {
    x[2 * i] = run_biquad(c, l, x[2 * i]);
    x[2 * i + 1] = run_biquad(c, r, x[2 * i + 1]);
  }
  left = l;
  right = r;
}

}  // namespace

void Equalizer::process_block(std::span<float> block) {
  const std::size_t frames = block.size() / channels_;
  for (std::size_t at = 0; at < frames; at += kChunkFrames) {
    const std::size_t n = std::min(kChunkFrames, frames - at);
    float* samples = block.data() + at * channels_;
    double* x = chunk_.data();
    for (std::size_t i = 0; i < n * channels_; ++i) x[i] = static_cast<double>(samples[i]) * preamp_;
    // Each band finishes the whole chunk before the next starts; the bands are in series, so the
    // result equals going frame by frame.
    for (std::size_t k = 0; k < bands_.size(); ++k) {
      BiquadState* state = states_.data() + k * channels_;
      if (channels_ == 2) {
        run_band_stereo(bands_[k], state[0], state[1], x, n);
      } else {
        for (std::size_t c = 0; c < channels_; ++c) run_band(bands_[k], state[c], x + c, n, channels_);
      }
    }
    for (std::size_t i = 0; i < n * channels_; ++i) samples[i] = static_cast<float>(x[i]);
  }
}

void Equalizer::reset() { std::fill(states_.begin(), states_.end(), BiquadState{}); }

bool is_off(const persist::EqSettings& settings) {
  if (!settings.enabled) return true;
  // A preamp alone keeps the equaliser on: at -6 dB with flat gains there are no bands, but
  // samples are still scaled by about 0.5.
  if (settings.preamp_db != 0.0f) return false;
  return std::all_of(settings.gains_db.begin(), settings.gains_db.end(), [](float g) { return g == 0.0f; });
}

std::optional<Equalizer> equalizer_for(const persist::EqSettings& settings, std::uint32_t sample_rate,
                                       std::uint16_t channels) {
  if (is_off(settings)) return std::nullopt;
  return Equalizer(settings, sample_rate, channels);
}

}  // namespace tavro_core::engine
