/*
 * Applies VolumeRamp to blocks of known samples and compares the results exactly. A new target is
 * reached gradually over the next block passed to apply, and later blocks keep it; settle moves
 * there at once.
 */
#include "engine/volume.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tavro_core::engine {
namespace {

TEST(VolumeRamp, RampsAcrossOneBlockThenHolds) {
  VolumeRamp volume;
  volume.set_target(0.5f);
  std::vector<float> block(2 * 1024, 1.0f);
  volume.apply(block, 2);
  for (std::size_t t = 1; t <= 1024; ++t) {
    // Frame t gets 1 − 0.5·t/1024: 0.75 at t = 512 and exactly 0.5 at t = 1024. Both channels of a
    // frame share the gain.
    const float want = 1.0f - 0.5f * static_cast<float>(t) / 1024.0f;
    ASSERT_EQ(block[2 * (t - 1)], want) << t;
    ASSERT_EQ(block[2 * (t - 1) + 1], want) << t;
  }
  EXPECT_EQ(volume.applied(), 0.5f);

  std::vector<float> next(2 * 1024, 1.0f);
  volume.apply(next, 2);
  for (const float x : next) ASSERT_EQ(x, 0.5f);
}

TEST(VolumeRamp, LastFrameGetsTheTargetExactly) {
  VolumeRamp volume;
  volume.set_target(0.3f);
  std::vector<float> block(3 * 7, 1.0f);
  volume.apply(block, 3);
  EXPECT_EQ(block[3 * 6], 0.3f);
  EXPECT_EQ(block[3 * 6 + 2], 0.3f);
}

TEST(VolumeRamp, UnityPassesAndSettleSkipsTheRamp) {
  VolumeRamp volume;
  std::vector<float> block = {0.25f, -2.0f, 0.75f, 1.5f};
  // The values −2.0 and 1.5 show that samples beyond ±1 are not clipped.
  const std::vector<float> unchanged = block;
  volume.apply(block, 2);
  EXPECT_EQ(block, unchanged);

  volume.set_target(0.25f);
  // Without this the two frames would ramp, the first at gain 0.625 instead of 0.25.
  volume.settle();
  volume.apply(block, 2);
  EXPECT_EQ(block, (std::vector<float>{0.0625f, -0.5f, 0.1875f, 0.375f}));
}

TEST(VolumeRamp, TargetIsClamped) {
  struct Case {
    const char* name;
    float in;
    float want;
  };
  const Case cases[] = {{"above", 2.0f, 1.0f},
                        {"below", -1.0f, 0.0f},
                        {"inside", 0.4f, 0.4f},
                        {"NaN", std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    VolumeRamp volume;
    volume.set_target(row.in);
    EXPECT_EQ(volume.target(), row.want);
  }
}

}  // namespace
}  // namespace tavro_core::engine
