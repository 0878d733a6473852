/*
 * Turns the newest samples into bar levels by windowing them, running the transform and taking the
 * strongest bin of each logarithmic band. Each frame works on the levels left by the one before,
 * so the fall of bars and caps depends on the time passed in. The band edges and the axis
 * positions share one top frequency and must keep doing so, or labels would drift from the bars.
 */
#include "analysis/spectrum.h"

#include "base/numbers.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavro_core::analysis {
namespace {

constexpr std::size_t kNyquistBin = SPECTRUM_FFT_SIZE / 2;

// Stays below the Nyquist frequency at low rates: 22050 Hz gives 9922.5 Hz, while 48000 Hz would
// give 21600 and is capped at 16000.
float top_frequency(std::uint32_t rate) { return std::min(0.45f * static_cast<float>(rate), SPECTRUM_HIGH_HZ); }

}  // namespace

SpectrumAnalyser::SpectrumAnalyser(std::size_t bands)
    : fft(SPECTRUM_FFT_SIZE),
      window(SPECTRUM_FFT_SIZE),
      bars(bands, 0.0f),
      peaks(bands, 0.0f),
      hold(bands, 0.0f) {
  constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
  for (std::size_t n = 0; n < SPECTRUM_FFT_SIZE; ++n) {
    window[n] = 0.5f - 0.5f * std::cos(two_pi * static_cast<float>(n) / static_cast<float>(SPECTRUM_FFT_SIZE));
    window_sum += window[n];
  }
}

SpectrumAnalyser spectrum_new(std::size_t bands) { return SpectrumAnalyser(bands); }

void spectrum_frame(SpectrumAnalyser& a, std::span<const float> samples, std::uint32_t rate, float dt) {
  // The newest samples go to the end of the frame; what is missing in front
  // is silence.
  const std::size_t k = std::min(samples.size(), SPECTRUM_FFT_SIZE);
  const std::span<const float> newest = samples.last(k);
  const std::span<float> in = a.fft.input();
  const std::size_t lead = SPECTRUM_FFT_SIZE - k;
  for (std::size_t n = 0; n < lead; ++n) in[n] = 0.0f;
  for (std::size_t n = lead; n < SPECTRUM_FFT_SIZE; ++n) in[n] = newest[n - lead] * a.window[n];
  a.fft.run();
  const auto bins = a.fft.output();

  const std::size_t bands = a.bars.size();
  if (bands == 0) return;
  // Width of one bin in Hz, about 11.72 at 48 kHz.
  const float w = static_cast<float>(std::max<std::uint32_t>(rate, 1)) / static_cast<float>(SPECTRUM_FFT_SIZE);
  const float s = std::log(top_frequency(rate) / SPECTRUM_LOW_HZ) / static_cast<float>(bands);

  for (std::size_t j = 0; j < bands; ++j) {
    const float lo = SPECTRUM_LOW_HZ * std::exp(static_cast<float>(j) * s);
    const float hi = SPECTRUM_LOW_HZ * std::exp(static_cast<float>(j + 1) * s);
    // Every band covers at least the bin at its geometric centre, so narrow
    // low bands between two bins still show something.
    const auto centre = base::sat_cast<std::size_t>(std::round(std::sqrt(lo * hi) / w));
    const std::size_t c = std::min(centre, kNyquistBin);
    const std::size_t first = std::min(c, base::sat_cast<std::size_t>(std::ceil(lo / w)));
    std::size_t last = base::sat_cast<std::size_t>(std::floor(hi / w));
    // A band narrower than a bin can end before its centre bin. At 48 kHz with 64 bands, band 0
    // spans 30 to 33.1 Hz, or bins 2.56 to 2.82: the centre rounds to 3 and the end floors to 2,
    // so bin 3 alone is read.
    if (last < c) last = centre;
    last = std::min(last, kNyquistBin);

    float m = 0.0f;
    for (std::size_t bin = first; bin <= last; ++bin) {
      const float re = bins[bin].real();
      const float im = bins[bin].imag();
      const float magnitude = std::sqrt(re * re + im * im);
      if (magnitude > m) m = magnitude;  // false for NaN
    }
    // A full-scale sine centred on a bin has magnitude window_sum / 2, so this scales it to 1,
    // which is 0 dB and level 1. An amplitude of 0.1 is −20 dB, giving (−20 + 70) / 70 ≈ 0.71.
    const float amplitude = 2.0f * m / a.window_sum;
    float level = 0.0f;
    if (amplitude > 0.0f) {
      level = std::clamp((20.0f * std::log10(amplitude) - SPECTRUM_FLOOR_DB) / -SPECTRUM_FLOOR_DB, 0.0f, 1.0f);
    }

    a.bars[j] = std::max({level, a.bars[j] - BAR_FALL_PER_SEC * dt, 0.0f});
    // Uses the bar just updated: a bar reaching its cap lifts it and restarts the hold, and the
    // cap sinks only once the hold has run out.
    if (a.bars[j] >= a.peaks[j]) {
      a.peaks[j] = a.bars[j];
      a.hold[j] = PEAK_HOLD_SECS;
    } else if (a.hold[j] > 0.0f) {
      a.hold[j] -= dt;
    } else {
      a.peaks[j] = std::max(a.peaks[j] - PEAK_FALL_PER_SEC * dt, a.bars[j]);
    }
  }
}

void spectrum_reset(SpectrumAnalyser& a) {
  std::fill(a.bars.begin(), a.bars.end(), 0.0f);
  std::fill(a.peaks.begin(), a.peaks.end(), 0.0f);
  std::fill(a.hold.begin(), a.hold.end(), 0.0f);
}

float band_position(float freq, std::uint32_t rate) {
  // Equal ratios take equal distances: with the top at 16 kHz, about 693 Hz lies at 0.5.
  const float position = std::log(freq / SPECTRUM_LOW_HZ) / std::log(top_frequency(rate) / SPECTRUM_LOW_HZ);
  // NaN (a frequency of 0 or below) goes to the bottom of the axis.
  if (!(position > 0.0f)) return 0.0f;
  return std::min(position, 1.0f);
}

}  // namespace tavro_core::analysis
