/*
 * Chooses a stream configuration by narrowing the ranges in a fixed order: channel count, then
 * rate, then sample kind. Each step looks only at ranges that survived the earlier ones, so a
 * better kind never changes the rate or channels. The other functions supply guesses for when no
 * ranges are known and size the sample ring.
 */
#include "output/config.h"

#include <algorithm>

namespace tavro_core::output {

std::optional<DeviceConfig> choose_config(const std::vector<ConfigRange>& ranges, std::uint32_t rate,
                                          std::uint16_t channels, std::optional<std::uint32_t> default_rate) {
  if (ranges.empty()) return std::nullopt;
  auto offers = [&](std::uint16_t n) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const ConfigRange& r) { return r.channels == n; });
  };
  std::uint16_t chosen_channels = 0;
  if (offers(channels)) {
    chosen_channels = channels;
  } else if (offers(2)) {
    chosen_channels = 2;
  } else {
    // Wanting 6 channels from a device with only 4 and 8 gives 8.
    for (const ConfigRange& r : ranges) chosen_channels = std::max(chosen_channels, r.channels);
  }
  std::vector<ConfigRange> kept;
  for (const ConfigRange& r : ranges) {
    if (r.channels == chosen_channels) kept.push_back(r);
  }
  auto contains = [](const ConfigRange& r, std::uint32_t hz) { return r.min_rate <= hz && hz <= r.max_rate; };
  auto any_contains = [&](std::uint32_t hz) {
    return std::any_of(kept.begin(), kept.end(), [&](const ConfigRange& r) { return contains(r, hz); });
  };

  std::uint32_t chosen_rate = 0;
  if (any_contains(rate)) {
    chosen_rate = rate;
  } else if (default_rate && any_contains(*default_rate)) {
    chosen_rate = *default_rate;
  } else {
    // No distance between 32-bit rates reaches this start value, so finding it unchanged means
    // every kept range was reversed. Wanting 44100 from 8000-32000 and 48000-96000 compares 12100
    // with 3900 and picks 48000.
    std::uint64_t best_distance = UINT64_MAX;
    for (const ConfigRange& r : kept) {
      // A range whose bounds are reversed reaches nothing.
      if (r.min_rate > r.max_rate) continue;
      const std::uint32_t clamped = std::clamp(rate, r.min_rate, r.max_rate);
      // The smaller rate is subtracted from the larger because the unsigned difference would
      // otherwise wrap.
      const std::uint64_t distance = clamped > rate ? clamped - rate : rate - clamped;
      if (distance < best_distance) {
        best_distance = distance;
        chosen_rate = clamped;
      }
    }
    if (best_distance == UINT64_MAX) return std::nullopt;
  }

  std::optional<SampleKind> kind;
  for (const ConfigRange& r : kept) {
    // Relies on the numeric order of SampleKind. A range with a better kind that misses the chosen
    // rate is ignored.
    if (contains(r, chosen_rate) && (!kind || r.kind > *kind)) kind = r.kind;
  }
  if (!kind) return std::nullopt;
  return DeviceConfig{chosen_rate, chosen_channels, *kind};
}

std::vector<DeviceConfig> fallback_configs(std::uint32_t rate, std::uint16_t channels) {
  const DeviceConfig candidates[] = {
      {rate, channels, SampleKind::F32}, {rate, channels, SampleKind::I16}, {rate, 2, SampleKind::F32},
      {48000, 2, SampleKind::F32},       {48000, 2, SampleKind::I16},
  };
  std::vector<DeviceConfig> out;
  for (const DeviceConfig& c : candidates) {
    // Keeps the order of preference while dropping repeats: 48000 Hz with 2 channels leaves two of
    // the five candidates.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

std::uint64_t ring_capacity(std::uint32_t buffer_ms, std::uint32_t rate, std::uint16_t channels) {
  // Widening first keeps the product out of 32-bit arithmetic. 200 ms of 48000 Hz stereo is 19200
  // samples; 10 ms would be 960, so the floor of 2048 applies.
  const std::uint64_t wanted = std::uint64_t{buffer_ms} * channels * rate / 1000;
  return std::max<std::uint64_t>(wanted, std::uint64_t{channels} * 1024);
}

}  // namespace tavro_core::output
