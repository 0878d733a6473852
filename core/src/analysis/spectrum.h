#pragma once
// The visualiser's spectrum: band levels of the newest 4096 samples on a
// logarithmic axis from 30 Hz to min(0.45 × rate, 16 kHz), shown as bars
// that rise at once and fall at a fixed rate, with peak caps that hold and
// then fall. An analyser belongs to one owner (the window's state) and is
// never shared; a frame allocates nothing.

#include "base/fft.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavro_core::analysis {

inline constexpr std::size_t SPECTRUM_FFT_SIZE = 4096;
inline constexpr float SPECTRUM_LOW_HZ = 30.0f;
inline constexpr float SPECTRUM_HIGH_HZ = 16000.0f;
inline constexpr float SPECTRUM_FLOOR_DB = -70.0f;    // level 0; 0 dB is level 1
inline constexpr float BAR_FALL_PER_SEC = 1.2f;
inline constexpr float PEAK_HOLD_SECS = 0.4f;
inline constexpr float PEAK_FALL_PER_SEC = 0.5f;

struct SpectrumAnalyser {
  explicit SpectrumAnalyser(std::size_t bands);

  RealFft fft;                // 4096 points
  std::vector<float> window;  // periodic Hann, 0.5 − 0.5 cos(2πn / 4096)
  float window_sum = 0;       // 2048
  std::vector<float> bars;    // shown level per band, 0 … 1
  std::vector<float> peaks;   // peak cap per band, 0 … 1, never below its bar after a frame
  std::vector<float> hold;    // seconds each cap still stays in place
};

// An analyser of `bands` bands, all levels 0.
SpectrumAnalyser spectrum_new(std::size_t bands);

// Analyses the newest 4096 of `samples` (mono, newest last; a shorter input
// counts as silence before it) and moves bars, caps and holds on by `dt`
// seconds. `rate` is the samples' rate; 0 is never passed.
void spectrum_frame(SpectrumAnalyser& analyser, std::span<const float> samples, std::uint32_t rate, float dt);

// Every bar, cap and hold back to 0.
void spectrum_reset(SpectrumAnalyser& analyser);

// Where `freq` lies on the axis at `rate`: 0 at 30 Hz, 1 at the top, equal
// steps for equal frequency ratios, clamped to [0, 1].
float band_position(float freq, std::uint32_t rate);

}  // namespace tavro_core::analysis
