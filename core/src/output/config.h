#pragma once
// Output configurations: what a device offers and which one is chosen.

#include <cstdint>
#include <optional>
#include <vector>

namespace tavro_core::output {

// Device sample formats the program drives; a higher value is preferred.
enum class SampleKind : std::uint8_t {
  I16 = 0,  // 16-bit signed integer
  I24 = 1,  // 24-bit signed integer in a 32-bit signed container
  I32 = 2,  // 32-bit signed integer
  F32 = 3,  // 32-bit float
};

// The configuration a stream runs with.
struct DeviceConfig {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;  // at least 1
  SampleKind kind = SampleKind::F32;
  bool operator==(const DeviceConfig&) const = default;
};

// One supported configuration of a device, in the order the layer lists them.
struct ConfigRange {
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::uint16_t channels = 0;
  SampleKind kind = SampleKind::F32;
};

// The configuration nearest to the wish: the wanted channel count, else 2,
// else the most; then the wanted rate, else the default rate, else the
// reachable rate nearest the wanted one (the earlier range on a tie); then the
// best sample kind at that rate. None when there are no ranges.
std::optional<DeviceConfig> choose_config(const std::vector<ConfigRange>& ranges, std::uint32_t rate,
                                          std::uint16_t channels, std::optional<std::uint32_t> default_rate);

// Likely configurations to try on a device that cannot say what it supports.
std::vector<DeviceConfig> fallback_configs(std::uint32_t rate, std::uint16_t channels);

// Ring capacity in samples: buffer_ms of audio, at least 1024 frames.
std::uint64_t ring_capacity(std::uint32_t buffer_ms, std::uint32_t rate, std::uint16_t channels);

}  // namespace tavro_core::output
