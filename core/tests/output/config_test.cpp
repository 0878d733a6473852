/*
 * Checks the arithmetic behind opening an output device, without any device. One function picks a
 * configuration from the ranges a device offers, one lists guesses to try in order, and one sizes
 * the sample ring. The inputs are plain values and the cases do not depend on each other.
 */
#include "output/config.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavro_core::output {
namespace {

using K = SampleKind;

// Wanted values win when offered. Otherwise the rate falls back to the device's default, then to
// the nearest reachable one, and the channel count to 2, then to the largest. The sample kind is
// picked among the ranges that fit both results, so a better kind elsewhere does not pull the
// choice away.
TEST(ChooseConfig, NearestToTheWish) {
  struct Case {
    const char* name;
    // Lowest rate, highest rate, channels and kind, with both ends included: 44100 to 44100 offers
    // exactly 44100.
    std::vector<ConfigRange> ranges;
    std::uint32_t rate;
    std::uint16_t channels;
    // Used when the wanted rate is not offered and some range holds this one. For 44100, a default
    // of 48000 beats 44000 although that is just 100 Hz off, while a default of 96000 that no
    // range holds is ignored.
    std::optional<std::uint32_t> default_rate;
    // Empty when nothing can be chosen: no ranges at all, or a range whose lowest rate lies above
    // its highest.
    std::optional<DeviceConfig> expected;
  } cases[] = {
      {"48 kHz stereo device asked for 44.1 kHz",
       {{48000, 48000, 2, K::I16}, {48000, 48000, 2, K::F32}},
       44100,
       2,
       std::nullopt,
       DeviceConfig{48000, 2, K::F32}},
      {"wanted rate offered", {{8000, 192000, 2, K::I16}}, 44100, 2, 48000, DeviceConfig{44100, 2, K::I16}},
      {"default rate before a nearer one",
       {{44000, 44000, 2, K::F32}, {48000, 48000, 2, K::F32}},
       44100,
       2,
       48000,
       DeviceConfig{48000, 2, K::F32}},
      {"default rate not offered: nearest",
       {{44000, 44000, 2, K::F32}, {48000, 48000, 2, K::F32}},
       44100,
       2,
       96000,
       DeviceConfig{44000, 2, K::F32}},
      {"4 channels not offered: 2",
       {{44100, 48000, 1, K::F32}, {44100, 48000, 2, K::F32}, {44100, 48000, 6, K::F32}},
       44100,
       4,
       std::nullopt,
       DeviceConfig{44100, 2, K::F32}},
      {"neither wanted nor 2: the most",
       {{44100, 48000, 6, K::F32}, {44100, 48000, 8, K::F32}},
       44100,
       2,
       std::nullopt,
       DeviceConfig{44100, 8, K::F32}},
      {"nearest reachable rate",
       {{44100, 44100, 2, K::F32}, {96000, 192000, 2, K::F32}},
       88200,
       2,
       std::nullopt,
       DeviceConfig{96000, 2, K::F32}},
      {"equal distance: the first range",
       {{44100, 44100, 2, K::F32}, {48000, 48000, 2, K::F32}},
       46050,
       2,
       std::nullopt,
       DeviceConfig{44100, 2, K::F32}},
      {"best kind at the chosen rate",
       {{48000, 48000, 2, K::I16}, {48000, 48000, 2, K::F32}, {48000, 48000, 2, K::I24}},
       48000,
       2,
       std::nullopt,
       DeviceConfig{48000, 2, K::F32}},
      {"kind only from ranges holding the rate",
       {{44100, 44100, 2, K::I16}, {48000, 48000, 2, K::F32}},
       44100,
       2,
       std::nullopt,
       DeviceConfig{44100, 2, K::I16}},
      {"kind only from ranges of the channel count",
       {{44100, 44100, 2, K::I16}, {44100, 44100, 6, K::F32}},
       44100,
       2,
       std::nullopt,
       DeviceConfig{44100, 2, K::I16}},
      {"mono asked and offered",
       {{44100, 44100, 2, K::F32}, {44100, 44100, 1, K::I32}},
       44100,
       1,
       std::nullopt,
       DeviceConfig{44100, 1, K::I32}},
      {"no ranges", {}, 44100, 2, 48000, std::nullopt},
      {"only reversed ranges", {{48000, 44100, 2, K::F32}}, 44100, 2, std::nullopt, std::nullopt},
  };
  // Distance is measured to the closest end of a range: for 88200, 96000 is 7800 away and 44100 is
  // 44100 away. On a tie the earlier range wins, as with 46050, which is 1950 from both 44100 and
  // 48000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_config(c.ranges, c.rate, c.channels, c.default_rate), c.expected);
  }
}

TEST(FallbackConfigs, LikelyConfigurationsWithoutRepeats) {
  EXPECT_EQ(
      fallback_configs(44100, 2),
      (std::vector<DeviceConfig>{{44100, 2, K::F32}, {44100, 2, K::I16}, {48000, 2, K::F32}, {48000, 2, K::I16}}));
  // The wanted format is already 48 kHz stereo, so the usual last two guesses would repeat the
  // first two and are left out.
  EXPECT_EQ(fallback_configs(48000, 2), (std::vector<DeviceConfig>{{48000, 2, K::F32}, {48000, 2, K::I16}}));
  // A mono wish is also tried as stereo at the same rate, in F32, before the 48 kHz guesses.
  EXPECT_EQ(fallback_configs(44100, 1),
            (std::vector<DeviceConfig>{
                {44100, 1, K::F32}, {44100, 1, K::I16}, {44100, 2, K::F32}, {48000, 2, K::F32}, {48000, 2, K::I16}}));
}

TEST(RingCapacity, BufferLengthWithAFloorOf1024Frames) {
  // Arguments are milliseconds, rate and channels; the result counts samples. 100 ms at 8000 Hz is
  // 800 frames, which the floor raises to 1024.
  EXPECT_EQ(ring_capacity(100, 8000, 1), 1024u);
  EXPECT_EQ(ring_capacity(150, 48000, 2), 14400u);
  // 150 ms at 44100 Hz is 6615 frames, times 2 channels.
  EXPECT_EQ(ring_capacity(150, 44100, 2), 13230u);
  EXPECT_EQ(ring_capacity(150, 44100, 6), 39690u);
  // The floor applies to frames before the channels are multiplied in, so stereo gets 2048
  // samples.
  EXPECT_EQ(ring_capacity(0, 44100, 2), 2048u);
}

}  // namespace
}  // namespace tavro_core::output
