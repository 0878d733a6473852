/*
 * Checks sample rate conversion by properties of its output: exact length, timing, channel
 * separation, level and pitch. Most tests build a converter with make() and run a signal through
 * convert(), which pushes it in blocks and then flushes the rest. Expected lengths come from
 * convert_frame_count(), whose rounding is tested by itself first. Buffers hold interleaved
 * samples while the counters hold frames, so sizes are multiplied by the channel count.
 */
#include "engine/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tavro_core::engine {
namespace {

Resampler make(std::uint32_t from, std::uint32_t to, std::uint16_t channels) {
  auto r = Resampler::create(from, to, channels);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return std::move(*r);
}

// Feeds `input` in blocks of `block` frames, then flushes; returns the output.
std::vector<float> convert(Resampler& r, const std::vector<float>& input, std::size_t block) {
  std::vector<float> out;
  const std::size_t step = block * r.channels();
  for (std::size_t at = 0; at < input.size(); at += step) {
    // The last block may be shorter: 100003 stereo frames in blocks of 777 end with one of 547
    // frames, or 1094 samples. Empty input skips the loop and goes straight to the flush.
    const std::size_t n = std::min(step, input.size() - at);
    r.push(std::span<const float>(input).subspan(at, n), out);
    // Holds after every push: the output never runs ahead of the input so far. After 1024 frames
    // from 44100 to 48000, at most 1115 may have come out (1114.56 rounded).
    EXPECT_LE(r.frames_out(), convert_frame_count(r.frames_in(), r.input_rate(), r.output_rate()));
  }
  std::vector<float> tail;
  r.flush(tail);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(ConvertFrameCount, RoundsHalfUp) {
  // 1000 frames from 44100 to 48000 give 1088.4, so 1088, while 1 frame from 2 to 1 gives exactly
  // 0.5 and rounds up to 1. For 2^50 frames the result fits in 64 bits but the product frames ×
  // 48000 does not, so a plain 64-bit multiplication would wrap.
  struct Case {
    std::uint64_t frames;
    std::uint32_t from, to;
    std::uint64_t expected;
  } cases[] = {
      {441000, 44100, 48000, 480000},
      {1000, 44100, 48000, 1088},
      {1, 48000, 44100, 1},
      {1, 2, 1, 1},
      {3, 4, 1, 1},
      {0, 44100, 48000, 0},
      {480000, 48000, 44100, 441000},
      {1ull << 50, 44100, 48000, 1225469286359319ull},
      {1ull << 62, 44100, 384000, UINT64_MAX},  // saturates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    EXPECT_EQ(convert_frame_count(c.frames, c.from, c.to), c.expected);
  }
}

TEST(Resampler, ConvertedLengthIsExactAfterTheTail) {
  struct Case {
    std::uint32_t from, to;
    std::uint16_t channels;
    std::size_t frames, block;
  } cases[] = {
      {44100, 48000, 2, 441000, 1024},  // exactly 480000
      {44100, 48000, 2, 1000, 1024},    // less than one chunk: all of it comes from the tail
      {48000, 44100, 2, 480000, 1024}, {96000, 44100, 2, 100003, 777}, {8000, 48000, 1, 8001, 100},
      {44100, 48000, 6, 22050, 4096},  {22050, 44100, 2, 1024, 1024},  {44100, 48000, 2, 0, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << ", " << c.frames << " frames");
    Resampler r = make(c.from, c.to, c.channels);
    std::vector<float> input(c.frames * c.channels);
    // The wave only supplies non-silent input; this test checks lengths and counters, not sample
    // values.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    const auto out = convert(r, input, c.block);
    // For example, 100003 frames from 96000 to 44100 give 45938.88, so 45939 frames must come out.
    // With no input, the flush must add nothing.
    const std::uint64_t expected = convert_frame_count(c.frames, c.from, c.to);
    EXPECT_EQ(out.size(), expected * c.channels);
    EXPECT_EQ(r.frames_in(), c.frames);
    EXPECT_EQ(r.frames_out(), expected);
  }
}

TEST(Resampler, ShortTrackComesOutOnlyInTheTail) {
  Resampler r = make(44100, 48000, 2);
  std::vector<float> staging;
  const std::vector<float> block(1000 * 2, 0.25f);
  // 1000 frames are too few for the converter to work on, so they are held and counted as waiting.
  // The flush then turns them into 1088 frames, or 2176 samples.
  r.push(block, staging);
  EXPECT_TRUE(staging.empty());
  EXPECT_EQ(r.waiting_frames(), 1000u);
  r.flush(staging);
  EXPECT_EQ(staging.size(), 1088u * 2);
  EXPECT_EQ(r.waiting_frames(), 0u);
}

// The converter's own delay is removed: an impulse at input frame k comes
// out at frame k × R / r, in its own channel.
TEST(Resampler, ImpulseKeepsItsTimeAndChannel) {
  struct Case {
    std::uint32_t from, to;
    std::size_t at;
  } cases[] = {{44100, 48000, 0},    {44100, 48000, 1000},  {44100, 48000, 30001},
               {48000, 44100, 5000}, {96000, 48000, 12345}, {8000, 44100, 777}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " at " << c.at);
    // The first pass uses a new converter, the second one that has been used and reset; both must
    // meet the same checks.
    for (int pass = 0; pass < 2; ++pass) {
      Resampler r = make(c.from, c.to, 2);
      if (pass == 1) {
        // A reset converter behaves like a new one.
        std::vector<float> noise(5000 * 2, 0.3f), ignored;
        // Pushed without a flush, so the reset happens in mid-stream. The noise is in both
        // channels, and any of it left over would show up in the silent left one.
        r.push(noise, ignored);
        r.reset();
        EXPECT_EQ(r.frames_in(), 0u);
        EXPECT_EQ(r.frames_out(), 0u);
      }
      std::vector<float> input(40000 * 2, 0.0f);
      input[c.at * 2 + 1] = 1.0f;  // right channel only
      const auto out = convert(r, input, 1024);
      std::size_t peak = 0;
      float left_max = 0;
      for (std::size_t f = 0; f < out.size() / 2; ++f) {
        // The strict comparison keeps the earliest of equal peaks. Absolute values are used so
        // that the sign doesn't matter.
        if (std::fabs(out[f * 2 + 1]) > std::fabs(out[peak * 2 + 1])) peak = f;
        left_max = std::max(left_max, std::fabs(out[f * 2]));
      }
      // Frame 1000 from 44100 to 48000 belongs at 1088.4. The peak can only sit on a whole frame,
      // so the check below allows a distance of one.
      const double expected = static_cast<double>(c.at) * c.to / c.from;
      EXPECT_NEAR(static_cast<double>(peak), expected, 1.0);
      EXPECT_LT(left_max, 1e-6f);
    }
  }
}

TEST(Resampler, ToneKeepsItsLevelAndPitch) {
  Resampler r = make(44100, 48000, 1);
  std::vector<float> input(44100);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 44100));
  }
  const auto out = convert(r, input, 1024);
  // Stops the test on a wrong length, because the loop below indexes up to frame 45999.
  ASSERT_EQ(out.size(), 48000u);
  // Away from the edges the output is the same tone sampled at 48 kHz.
  double worst = 0;
  for (std::size_t i = 2000; i < 46000; ++i) {
    // Compared sample by sample, so a shift in time fails too: one frame late at 1000 Hz is a
    // phase error of 0.13 rad, which gives differences of up to about 0.065, far above the limit.
    const double want = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000);
    worst = std::max(worst, std::fabs(out[i] - want));
  }
  EXPECT_LT(worst, 1e-4);
}

// Zero is refused when the converter is created, as an error text in the result. Either rate gives
// the same message.
TEST(Resampler, RefusesZeroRatesAndChannels) {
  EXPECT_EQ(Resampler::create(0, 48000, 2).error(), "sample rate is 0");
  EXPECT_EQ(Resampler::create(44100, 0, 2).error(), "sample rate is 0");
  EXPECT_EQ(Resampler::create(44100, 48000, 0).error(), "channel count is 0");
}

}  // namespace
}  // namespace tavro_core::engine
