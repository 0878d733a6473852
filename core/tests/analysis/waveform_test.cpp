/*
 * Checks how waveform reduces samples to one pair of minimum and maximum per bucket, with a table
 * of inputs and expected pairs.
 */
#include "analysis/waveform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavro_core::analysis {
namespace {

using Pairs = std::vector<std::pair<float, float>>;

TEST(Waveform, BucketsShareTheirFirstSample) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::size_t buckets;
    Pairs want;
  };
  // Each bucket after the first also takes the sample just before its own range, so neighbouring
  // pairs meet without a gap. With more buckets than samples, a bucket still gets at least one
  // sample, so values repeat.
  const Case cases[] = {
      // Ranges [0, 2), [1, 4), [3, 6), [5, 8).
      {"8 samples, 4 buckets", {0, 1, 2, 3, 4, 5, 6, 7}, 4, {{0, 1}, {1, 3}, {3, 5}, {5, 7}}},
      {"min and max", {3, -1, 4, -1, 5, -9, 2, 6}, 2, {{-1, 4}, {-9, 6}}},
      {"more buckets than samples", {1, 2, 3}, 6, {{1, 1}, {1, 1}, {1, 2}, {1, 2}, {2, 3}, {2, 3}}},
      {"no buckets", {1, 2}, 0, {}},
      {"empty input", {}, 5, {}},
      {"NaN ignored", {NAN, 2, NAN, -4}, 2, {{2, 2}, {-4, 2}}},
      {"all NaN", {NAN, NAN}, 1, {{0, 0}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Pairs out = {{9, 9}};  // replaced
    waveform(row.samples, row.buckets, out);
    EXPECT_EQ(out, row.want);
  }
}

}  // namespace
}  // namespace tavro_core::analysis
