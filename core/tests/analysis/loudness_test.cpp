/*
 * Checks integrated loudness and sample peak against values worked out by hand, the EBU test cases
 * and ffmpeg. Signals are built in memory or rendered by sox and read back, in both cases as
 * interleaved floats. They pass through k_filter, which sets up a meter for a rate and channel
 * count, then push, which adds frames to it, then integrated, which reads out the result. A meter
 * carries its filter state from one push to the next, so measure starts a new one for each signal.
 */
#include "analysis/loudness.h"

#include "sox_audio.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace tavro_core::loudness {
namespace {

using tavro_test::Segment;

// Puts the same sample on each channel of a frame, so the result holds frames * channels floats
// and the peak doesn't depend on the channel count.
std::vector<float> sine(std::uint32_t rate, double freq, double amplitude, std::size_t frames, int channels = 1) {
  std::vector<float> out;
  out.reserve(frames * channels);
  for (std::size_t n = 0; n < frames; ++n) {
    const float x = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * n / rate));
    for (int c = 0; c < channels; ++c) out.push_back(x);
  }
  return out;
}

Loudness measure(std::uint32_t rate, std::uint16_t channels, const std::vector<float>& samples) {
  LoudnessMeter meter = k_filter(rate, channels);
  push(meter, samples);
  return integrated(meter);
}

TEST(Loudness, SineReferenceLevels) {
  const Loudness full = measure(48000, 1, sine(48000, 997, 1.0, 5 * 48000));
  ASSERT_TRUE(full.lufs.has_value());
  EXPECT_NEAR(*full.lufs, -3.01, 0.01);
  // 997 shares no factor with 48000, so the samples fall on 48000 different phases and one of them
  // comes very close to the crest.
  EXPECT_NEAR(full.peak, 1.0, 1e-4);
  const Loudness tenth = measure(48000, 1, sine(48000, 997, 0.1, 5 * 48000));
  ASSERT_TRUE(tenth.lufs.has_value());
  EXPECT_NEAR(*tenth.lufs, -23.01, 0.01);
  EXPECT_NEAR(tenth.peak, 0.1, 1e-4);
}

// Loudness needs one full 400 ms block, which is four sub-blocks of 4800 frames at 48 kHz. 19200
// frames just fill it, while 19152 leave the fourth sub-block 48 frames short. Amplitude 0.0001 is
// -80 dBFS, well under the absolute gate at -70 LUFS, so no block is left to average.
TEST(Loudness, TooLittleSoundOrSilence) {
  struct Case {
    const char* name;
    std::size_t frames;
    double amplitude;
    bool has_loudness;
  };
  const Case cases[] = {
      {"three sub-blocks", 14400, 0.5, false},
      {"399 ms", 19152, 0.5, false},
      {"400 ms", 19200, 0.5, true},
      {"digital silence", 48000 * 2, 0.0, false},
      {"below the absolute gate", 48000 * 2, 0.0001, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const Loudness result = measure(48000, 1, sine(48000, 440, row.amplitude, row.frames));
    EXPECT_EQ(result.lufs.has_value(), row.has_loudness);
    EXPECT_NEAR(result.peak, row.amplitude, 1e-3);  // the peak is reported in every case
  }
}

TEST(Loudness, ChannelWeights) {
  constexpr std::uint32_t rate = 48000;
  const std::vector<float> tone = sine(rate, 1000, 0.25, 2 * rate);
  // The tone on one channel of an otherwise silent layout.
  const auto on_channel = [&](std::uint16_t channels, std::uint16_t channel, float extra_on_3 = 0.0f) {
    std::vector<float> frames(tone.size() * channels, 0.0f);
    for (std::size_t n = 0; n < tone.size(); ++n) {
      frames[n * channels + channel] = tone[n];
      // The test for channel 3 keeps the tone when it is on that channel itself: the default
      // factor of 0 would otherwise overwrite it with silence.
      if (channels > 3 && channel != 3) frames[n * channels + 3] = extra_on_3 * tone[n];
    }
    return measure(rate, channels, frames);
  };
  const Loudness first = on_channel(6, 0);
  // Three times the 0.25 tone on channel 3 gives the peak of 0.75 expected below, far above the
  // tone on channel 0, so a leak into the loudness would show clearly.
  const Loudness with_lfe = on_channel(6, 0, 3.0f);
  ASSERT_TRUE(first.lufs && with_lfe.lufs);
  EXPECT_DOUBLE_EQ(*with_lfe.lufs, *first.lufs);  // the LFE channel is left out …
  EXPECT_NEAR(with_lfe.peak, 0.75, 1e-3);         // … but counts for the peak

  const Loudness fifth = on_channel(6, 4);
  ASSERT_TRUE(fifth.lufs);
  // The fifth of six channels is a surround channel with a power weight of 1.41, which is about
  // 1.49 dB more than a front channel.
  EXPECT_NEAR(*fifth.lufs - *first.lufs, 10.0 * std::log10(1.41), 1e-9);

  // With four channels, index 3 is an ordinary channel of weight 1, not the LFE, so the weights
  // depend on the layout and not on the index alone.
  const Loudness quad_first = on_channel(4, 0);
  const Loudness quad_fourth = on_channel(4, 3);
  ASSERT_TRUE(quad_first.lufs && quad_fourth.lufs);
  EXPECT_NEAR(*quad_fourth.lufs, *quad_first.lufs, 1e-9);
}

TEST(Loudness, StereoEqualsTheSameChannelsAmongOthers) {
  // Stereo runs a path of its own; a third, silent channel adds exactly 0.
  std::vector<float> stereo;
  std::vector<float> three;
  std::uint32_t noise = 7;
  for (int f = 0; f < 48000 * 3; ++f) {
    noise = noise * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly, so left is evenly spread over -0.5 up
    // to just under 0.5 and is the same on each run.
    const float left = static_cast<float>(noise >> 8) * 0x1p-24f - 0.5f;
    const float right = 0.3f * static_cast<float>(std::sin(f * 0.07));
    stereo.insert(stereo.end(), {left, right});
    three.insert(three.end(), {left, right, 0.0f});
  }
  LoudnessMeter a = k_filter(48000, 2);
  LoudnessMeter b = k_filter(48000, 3);
  // 1001 samples are 500 stereo frames and half of another, which push drops. The next push starts
  // at sample 1002, so frame 500 is missing as a whole. The three-channel pushes skip the same
  // frame by going from 1500 to 1503, which keeps both meters on identical input.
  push(a, std::span(stereo).first(1001));  // pushes split anywhere keep the filter state
  push(a, std::span(stereo).subspan(1002));
  push(b, std::span(three).first(1500));
  push(b, std::span(three).subspan(1503));
  // Compared exactly and not within a tolerance: both paths have to do the same arithmetic in the
  // same order.
  EXPECT_EQ(a.sub_block_powers, b.sub_block_powers);
  EXPECT_EQ(integrated(a).lufs, integrated(b).lufs);
  EXPECT_EQ(integrated(a).peak, integrated(b).peak);
}

TEST(Loudness, WholeFramesAndSubBlockLength) {
  LoudnessMeter stereo = k_filter(44100, 2);
  EXPECT_EQ(stereo.sub_block_frames, 4410u);
  push(stereo, std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 0.9f});
  EXPECT_EQ(stereo.frames_counted, 3u);
  EXPECT_EQ(stereo.peak, 0.3f);  // the seventh sample was dropped

  // A tenth of the rate is rounded down, so 15 Hz gives 1 frame. A rate or channel count of 0 is
  // raised to 1, which keeps later divisions and frame steps away from zero.
  EXPECT_EQ(k_filter(15, 1).sub_block_frames, 1u);
  const LoudnessMeter zero = k_filter(0, 0);
  EXPECT_EQ(zero.channels, 1);
  EXPECT_EQ(zero.sub_block_frames, 1u);
}

// The NaN comes after the largest sample, so this fails if a NaN replaces the running peak or lets
// the smaller -0.25 take over after it.
TEST(Loudness, NaNLeavesThePeak) {
  LoudnessMeter meter = k_filter(48000, 1);
  push(meter, std::vector<float>{0.5f, std::numeric_limits<float>::quiet_NaN(), -0.25f});
  EXPECT_EQ(integrated(meter).peak, 0.5f);
}

// The inputs and results are exact in binary, so plain equality works. A quiet -23.25 LUFS gives a
// positive gain: -18 + 23.25 = 5.25.
TEST(Loudness, LevelIsMinus18MinusTheLoudness) {
  EXPECT_EQ(level_gain_db(-18.0), 0.0f);
  EXPECT_EQ(level_gain_db(-9.0), -9.0f);
  EXPECT_EQ(level_gain_db(-12.0), -6.0f);
  EXPECT_EQ(level_gain_db(-23.25), 5.25f);
}

// EBU Tech 3341, cases 1 to 5: stereo 1 kHz tones at 48 kHz from sox.
TEST(Loudness, EbuTech3341Cases) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    double want;
  };
  // The same tone on both channels makes dBFS and LUFS agree: one channel reads 3.01 below its
  // peak level, and the second adds 3.01 back. In case 3 the plain mean would be about -24.2, so
  // the -36 parts must fall to the relative gate, 10 below that. In case 5 nothing is gated, and
  // the power mean of 40 s at -26 and 20.1 s at -20 is -23.0.
  const auto tone = [](double secs, double dbfs) { return Segment{secs, "sine 1000", dbfs}; };
  const Case cases[] = {
      {"case 1: -23 dBFS for 20 s", {tone(20, -23)}, -23.0},
      {"case 2: -33 dBFS for 20 s", {tone(20, -33)}, -33.0},
      {"case 3: relative gate", {tone(10, -36), tone(60, -23), tone(10, -36)}, -23.0},
      {"case 4: both gates", {tone(10, -72), tone(10, -36), tone(60, -23), tone(10, -36), tone(10, -72)}, -23.0},
      {"case 5: level steps", {tone(20, -26), tone(20.1, -20), tone(20, -26)}, -23.0},
  };
  tavro_test::TempDir dir;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto file = dir / "case.wav";
    ASSERT_TRUE(tavro_test::make_audio(file, 48000, 2, row.segments, "-e floating-point -b 32"));
    const Loudness result = measure(48000, 2, tavro_test::read_samples(file));
    ASSERT_TRUE(result.lufs.has_value());
    EXPECT_NEAR(*result.lufs, row.want, 0.1);
  }
}

// The same samples measured by ffmpeg's ebur128 filter, at three rates.
TEST(Loudness, AgreesWithFfmpeg) {
  // Noise, a quiet tone, silence and a sweep use both the gates and the frequency weighting, whose
  // filter has to be set up for each rate.
  const std::vector<Segment> program = {
      {6, "pinknoise", -18},
      {3, "sine 440", -45},  // under the relative gate
      {1.5, "sine 0", -120},
      {4, "sine 60-12000", -9},
      {5, "brownnoise", -22},
  };
  tavro_test::TempDir dir;
  for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    const auto file = dir / ("program" + std::to_string(rate) + ".wav");
    ASSERT_TRUE(tavro_test::make_audio(file, rate, 2, program, "-e floating-point -b 32"));
    const auto reference = tavro_test::ffmpeg_loudness(file);
    ASSERT_TRUE(reference.has_value());
    const Loudness ours = measure(rate, 2, tavro_test::read_samples(file));
    ASSERT_TRUE(ours.lufs.has_value());
    EXPECT_NEAR(*ours.lufs, reference->lufs, 0.1);
    // The meter's peak is linear while ffmpeg prints dBFS with one decimal, so 0.05 is just the
    // rounding of that print.
    EXPECT_NEAR(20.0 * std::log10(ours.peak), reference->peak_dbfs, 0.05);
  }
}

}  // namespace
}  // namespace tavro_core::loudness
