/*
 * Fills a Tap with numbered frames, moves its played mark and checks which frames copy_latest
 * hands back. The sample values tell which frame and channel they came from. The window returned
 * ends at the played mark, not at the last frame written.
 */
#include "engine/tap.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavro_core::engine {
namespace {

// Writes frames numbered from `first` (left = n, right = −n) as one block.
void write_numbered(Tap& tap, std::uint64_t first, std::size_t frames) {
  std::vector<float> block;
  for (std::size_t i = 0; i < frames; ++i) {
    block.push_back(static_cast<float>(first + i));
    block.push_back(-static_cast<float>(first + i));
  }
  tap.write(block, 2);
}

TEST(Tap, CopyLatestGivesThePlayedFramesOldestFirst) {
  struct Case {
    const char* name;
    std::uint64_t written;
    std::uint64_t played;
    std::size_t count;
    std::size_t expected_size;
    std::int64_t first;  // number of the first frame returned; negative: that many zeros lead
  };
  // The window starts at played − count: 60 − 100 = −40 gives 40 zeros and then frames 0 to 59. In
  // the last case 40000 written frames leave 23616 as the oldest kept, so the window 10000 to
  // 19999 is wholly overwritten and reads as zeros.
  const Case cases[] = {
      {"count 0", 100, 100, 0, 0, 0},
      {"fewer played than asked: zeros first", 100, 60, 100, 100, -40},
      {"unplayed frames are never returned", 100, 50, 10, 10, 40},
      {"more than the ring: capped at its size", 40000, 40000, 20000, Tap::kFrames, 40000 - 16384},
      {"overwritten frames are zeros", 40000, 20000, 10000, 10000, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tap tap;
    tap.reset(44100);
    write_numbered(tap, 0, c.written);
    tap.set_played(c.played);
    // Starts non-empty to show that old contents are replaced, not appended to.
    std::vector<float> left{9.0f};
    std::vector<float> right;
    EXPECT_EQ(tap.copy_latest(c.count, left, right), 44100u);
    ASSERT_EQ(left.size(), c.expected_size);
    ASSERT_EQ(right.size(), c.expected_size);
    // The ring keeps the last kFrames frames written; up to that count nothing has been
    // overwritten yet, hence 0.
    const std::uint64_t oldest = c.written > Tap::kFrames ? c.written - Tap::kFrames : 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
      const std::int64_t k = c.first + static_cast<std::int64_t>(i);
      const bool there = k >= 0 && static_cast<std::uint64_t>(k) >= oldest;
      EXPECT_EQ(left[i], there ? static_cast<float>(k) : 0.0f) << i;
      EXPECT_EQ(right[i], there ? -static_cast<float>(k) : 0.0f) << i;
    }
  }
}

TEST(Tap, FreshOrResetTapGivesSilenceAndRateZero) {
  Tap tap;
  std::vector<float> left, right;
  EXPECT_EQ(tap.copy_latest(4096, left, right), 0u);
  EXPECT_EQ(left, std::vector<float>(4096, 0.0f));
  EXPECT_EQ(right, std::vector<float>(4096, 0.0f));

  tap.reset(48000);
  // Numbering from 1 makes these samples non-zero, so one that outlived the reset would show.
  write_numbered(tap, 1, 10);
  tap.set_played(10);
  tap.reset(0);  // the output closed
  EXPECT_EQ(tap.copy_latest(4, left, right), 0u);
  EXPECT_EQ(left, std::vector<float>(4, 0.0f));
}

TEST(Tap, MonoFillsBothRings) {
  Tap tap;
  tap.reset(22050);
  tap.write(std::vector<float>{0.1f, 0.2f, 0.3f}, 1);
  tap.set_played(3);
  std::vector<float> left, right;
  EXPECT_EQ(tap.copy_latest(3, left, right), 22050u);
  EXPECT_EQ(left, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(right, left);
}

}  // namespace
}  // namespace tavro_core::engine
