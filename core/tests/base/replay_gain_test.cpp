/*
 * Checks which gains and peaks, given as doubles, are accepted as floats and which give nullopt.
 */
#include "base/replay_gain.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavro_core::base {
namespace {

// Both limits belong to the range: 30.0 is taken, 30.001 is not. NaN must be refused too, though
// it compares neither above nor below a limit.
TEST(ReplayGain, GainsWithinThirtyDecibelsAreTaken) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double db;
    std::optional<float> want;
  } cases[] = {
      {-6.5, -6.5f}, {0.0, 0.0f},           {30.0, 30.0f},         {-30.0, -30.0f},       {30.001, std::nullopt},
      {-31.0, std::nullopt}, {100.0, std::nullopt}, {1e39, std::nullopt}, {kInf, std::nullopt}, {-kInf, std::nullopt},
      {kNaN, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(taken_gain_db(c.db), c.want);
  }
}

// Being above zero as a double isn't enough: 1e-50 would become 0 as a float, and 1e39 lies past
// the largest float, about 3.4e38. 1e-30 survives the narrowing and is taken.
TEST(ReplayGain, PeaksAboveZeroThatAFloatHoldsAreTaken) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double peak;
    std::optional<float> want;
  } cases[] = {
      {0.988547, 0.988547f}, {1.5, 1.5f},           {1e-30, 1e-30f},        {0.0, std::nullopt},
      {-0.5, std::nullopt},  {1e-50, std::nullopt}, {1e39, std::nullopt},   {kInf, std::nullopt},
      {kNaN, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peak);
    EXPECT_EQ(taken_peak(c.peak), c.want);
  }
}

}  // namespace
}  // namespace tavro_core::base
