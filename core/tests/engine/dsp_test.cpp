/*
 * Sends blocks through a SoundPath and compares the result with samples worked out by hand. The
 * equaliser changes the samples first, the tap then sees them, and the volume and the limiter
 * follow. RecordingTap keeps what reaches the tap, which lets the preamp be checked apart from the
 * volume.
 */
#include "engine/dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavro_core::engine {
namespace {

struct RecordingTap final : BlockTap {
  void write(std::span<const float> block, std::uint16_t ch) override {
    seen.insert(seen.end(), block.begin(), block.end());
    channels = ch;
  }
  std::vector<float> seen;
  std::uint16_t channels = 0;
};

TEST(SoundPath, BlockOrderIsEqualiserTapVolumeLimiter) {
  SoundPath path;
  path.eq().set({.enabled = true, .preamp_db = -6.0f, .gains_db = {}});
  path.volume().set_target(0.5f);
  // The expected values use the factor 0.5 from the first sample on, so the volume must be at its
  // target before the block.
  path.volume().settle();
  path.open_output(44100, 2);

  std::vector<float> in;
  for (int f = 0; f < 1000; ++f) {
    in.push_back(1.6f * static_cast<float>(std::sin(0.01 * f)));
    in.push_back(-0.4f);
  }
  std::vector<float> staging = {9.0f, 9.0f};  // earlier samples are left alone
  staging.insert(staging.end(), in.begin(), in.end());
  RecordingTap tap;
  path.process_block(staging, 2, &tap);

  const float preamp = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  ASSERT_EQ(tap.seen.size(), in.size());
  EXPECT_EQ(tap.channels, 2);
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(tap.seen[i], in[i] * preamp) << i;

  // 1.6 × 0.5 × 0.5 stays under the ceiling, so the limiter only delays.
  const std::size_t lookahead = 88;
  // The limiter holds back 88 frames of two channels: 2 + 2000 - 176 = 1826 samples are left until
  // the flush appends the other 176.
  ASSERT_EQ(staging.size(), 2 + in.size() - 2 * lookahead);
  EXPECT_EQ(staging[0], 9.0f);
  for (std::size_t i = 2; i < staging.size(); ++i) ASSERT_FLOAT_EQ(staging[i], in[i - 2] * preamp * 0.5f) << i;

  path.flush_limiter(staging);
  EXPECT_EQ(staging.size(), 2 + in.size());
}

TEST(SoundPath, NothingHappensWithoutAnOutput) {
  SoundPath path;
  path.volume().set_target(0.1f);
  std::vector<float> staging = {2.0f, -3.0f};
  RecordingTap tap;
  path.process_block(staging, 0, &tap);
  EXPECT_EQ(staging, (std::vector<float>{2.0f, -3.0f}));
  EXPECT_TRUE(tap.seen.empty());
  // The target of 0.1 is not applied while no output is open.
  EXPECT_EQ(path.volume().applied(), 1.0f);

  path.open_output(48000, 1);
  path.close_output();
  path.process_block(staging, 0, nullptr);
  EXPECT_EQ(staging, (std::vector<float>{2.0f, -3.0f}));
}

TEST(SoundPath, SeekEmptiesTheLimiter) {
  SoundPath path;
  path.open_output(44100, 1);
  std::vector<float> staging(500, 0.25f);
  path.process_block(staging, 0, nullptr);
  EXPECT_EQ(staging.size(), 500u - 88u);
  path.seek_reset();
  std::vector<float> again(100, 0.5f);
  path.process_block(again, 0, nullptr);
  // Of 100 new frames 88 stay in the limiter and 12 come out. Without the reset the held samples
  // of 0.25 would come out first.
  EXPECT_EQ(again, std::vector<float>(12, 0.5f));
}

}  // namespace
}  // namespace tavro_core::engine
