/*
 * Checks the mapping of frequencies to a logarithmic axis and the bars, caps and hold times of the
 * spectrum display. spectrum_new sizes the state for a number of bands, and each spectrum_frame
 * analyses the newest 4096 samples and moves that state on by a time step in seconds. Bars rise at
 * once and fall with time, while a cap waits for its hold time before it falls. As the state is
 * plain vectors, some tests set it directly to start from a known position.
 */
#include "analysis/spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace tavro_core::analysis {
namespace {

TEST(BandPosition, EndsOfTheAxis) {
  struct Case {
    const char* name;
    float freq;
    std::uint32_t rate;
    float want;
  };
  const Case cases[] = {
      {"30 Hz", 30, 44100, 0},
      {"16 kHz is the top at 44.1 kHz", 16000, 44100, 1},
      {"above the top", 19000, 44100, 1},
      {"below 30 Hz", 10, 44100, 0},
      {"0 Hz", 0, 44100, 0},
      {"top at 22.05 kHz", 9922.5f, 22050, 1},
      {"geometric middle", std::sqrt(30.0f * 16000.0f), 48000, 0.5f},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_NEAR(band_position(row.freq, row.rate), row.want, 1e-6);
  }
}

std::vector<float> sine(float freq, std::uint32_t rate, std::size_t n, float amplitude = 1.0f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * i / rate));
  }
  return out;
}

TEST(Spectrum, FullScaleSineLightsItsBand) {
  constexpr std::uint32_t rate = 44100;
  constexpr std::size_t bands = 32;
  SpectrumAnalyser a = spectrum_new(bands);
  // A sine on the bin at the geometric centre of band 20.
  const float s = std::log(16000.0f / 30.0f) / bands;
  const float centre = 30.0f * std::exp(20.5f * s);
  const float w = rate / 4096.0f;
  // Rounding to a whole bin gives the tone its full height without scalloping. Bins are about
  // 10.77 Hz apart, so the centre near 1675 Hz moves to bin 156, about 1680 Hz, still inside band
  // 20.
  const float freq = std::round(centre / w) * w;
  spectrum_frame(a, sine(freq, rate, 8000), rate, 0.02f);
  EXPECT_NEAR(a.bars[20], 1.0f, 0.01f);
  // A bar that passes its cap takes the cap with it and starts the hold time afresh.
  EXPECT_EQ(a.peaks[20], a.bars[20]);
  EXPECT_EQ(a.hold[20], PEAK_HOLD_SECS);
  // Far from the tone the Hann window's leakage is below the floor.
  EXPECT_EQ(a.bars[2], 0.0f);
  EXPECT_EQ(a.bars[31], 0.0f);
}

TEST(Spectrum, HalfAmplitudeReadsSixDecibelsLower) {
  constexpr std::uint32_t rate = 48000;
  SpectrumAnalyser a = spectrum_new(64);
  const float freq = 1000.0f;  // between two bins
  // With a time step of 0 the bar still reaches its full height, since the step limits the fall
  // and not the rise.
  spectrum_frame(a, sine(freq, rate, 4096, 0.5f), rate, 0);
  float best = 0;
  for (const float bar : a.bars) best = std::max(best, bar);
  // −6 dB on a 70 dB scale, less up to 1.5 dB of scalloping between bins.
  EXPECT_NEAR(best, 1.0f - 6.02f / 70.0f, 1.5f / 70.0f);
}

// In 0.1 s a bar falls by 0.12 and a free cap by 0.05. The hold goes 0.25, 0.15, 0.05, -0.05 over
// three frames. The cap still stands in the third, because it moves only in a frame that begins
// with the hold used up.
TEST(Spectrum, SilenceLetsBarsAndCapsFall) {
  constexpr std::uint32_t rate = 44100;
  SpectrumAnalyser a = spectrum_new(8);
  const std::vector<float> silence(4096, 0.0f);
  a.bars.assign(8, 0.5f);
  a.peaks.assign(8, 0.9f);
  a.hold.assign(8, 0.25f);

  spectrum_frame(a, silence, rate, 0.1f);
  EXPECT_FLOAT_EQ(a.bars[3], 0.5f - 0.12f);
  EXPECT_FLOAT_EQ(a.hold[3], 0.15f);
  EXPECT_EQ(a.peaks[3], 0.9f);  // held
  spectrum_frame(a, silence, rate, 0.1f);
  spectrum_frame(a, silence, rate, 0.1f);  // hold runs out
  EXPECT_LE(a.hold[3], 0.0f);
  EXPECT_EQ(a.peaks[3], 0.9f);
  spectrum_frame(a, silence, rate, 0.1f);  // now the cap falls
  EXPECT_FLOAT_EQ(a.peaks[3], 0.85f);
  for (int i = 0; i < 20; ++i) spectrum_frame(a, silence, rate, 0.1f);
  EXPECT_EQ(a.bars[3], 0.0f);
  EXPECT_EQ(a.peaks[3], 0.0f);  // never below the bar, which is 0
  for (std::size_t j = 0; j < 8; ++j) EXPECT_GE(a.peaks[j], a.bars[j]);
}

// The hold is already 0, so the caps are free to fall and only the zero step keeps them in place.
// Bars the tone lifts past 0.7 push their cap up; the others leave it there.
TEST(Spectrum, ZeroTimeStepChangesOnlyRisingBars) {
  SpectrumAnalyser a = spectrum_new(16);
  a.bars.assign(16, 0.6f);
  a.peaks.assign(16, 0.7f);
  a.hold.assign(16, 0.0f);
  spectrum_frame(a, sine(1000, 44100, 4096), 44100, 0.0f);
  for (std::size_t j = 0; j < 16; ++j) {
    SCOPED_TRACE(j);
    EXPECT_GE(a.bars[j], 0.6f);  // nothing falls
    if (a.bars[j] >= 0.7f) {
      EXPECT_EQ(a.peaks[j], a.bars[j]);
    } else {
      EXPECT_EQ(a.peaks[j], 0.7f);
    }
  }
}

TEST(Spectrum, ShortInputIsSilenceInFront) {
  const std::vector<float> tone = sine(440, 44100, 1500);
  std::vector<float> padded(4096 - 1500, 0.0f);
  padded.insert(padded.end(), tone.begin(), tone.end());
  SpectrumAnalyser short_input = spectrum_new(48);
  SpectrumAnalyser full_input = spectrum_new(48);
  spectrum_frame(short_input, tone, 44100, 0.03f);
  spectrum_frame(full_input, padded, 44100, 0.03f);
  // Exact equality holds because both inputs fill the window with the same 4096 values.
  EXPECT_EQ(short_input.bars, full_input.bars);
  // Only the newest 4096 samples count.
  std::vector<float> longer(3000, 0.9f);
  longer.insert(longer.end(), padded.begin(), padded.end());
  SpectrumAnalyser long_input = spectrum_new(48);
  spectrum_frame(long_input, longer, 44100, 0.03f);
  EXPECT_EQ(long_input.bars, full_input.bars);
}

TEST(Spectrum, ResetAndNoBands) {
  SpectrumAnalyser a = spectrum_new(10);
  spectrum_frame(a, sine(2000, 48000, 4096), 48000, 0.1f);
  // Reset clears the values but keeps the number of bands.
  spectrum_reset(a);
  EXPECT_EQ(a.bars, std::vector<float>(10, 0.0f));
  EXPECT_EQ(a.peaks, std::vector<float>(10, 0.0f));
  EXPECT_EQ(a.hold, std::vector<float>(10, 0.0f));

  SpectrumAnalyser none = spectrum_new(0);
  spectrum_frame(none, sine(2000, 48000, 4096), 48000, 0.1f);
  EXPECT_TRUE(none.bars.empty());
  // The window is built even without bands. A periodic Hann window of 4096 points sums to half its
  // length, 2048; the symmetric form would give 2047.5 and fail here.
  EXPECT_FLOAT_EQ(none.window_sum, 2048.0f);
}

}  // namespace
}  // namespace tavro_core::analysis
