#pragma once
// Lenient readers of another server's answers: a missing member or one of
// the wrong JSON type reads as absent, never as a failure.

#include "base/json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tavro_core::remote::json_read {

inline const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  return base::json_member(object, key);
}

inline const std::string* text_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = member(object, key);
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// A JSON integer that fits a signed 64-bit number.
inline std::optional<std::int64_t> integer_of(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Any JSON number.
inline std::optional<double> double_of(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// A JSON number a float can hold, narrowed to one; a larger one (whose
// conversion is undefined) reads as absent.
inline std::optional<float> float_of(const nlohmann::json& value) {
  const std::optional<double> v = double_of(value);
  if (!v || !(std::fabs(*v) <= static_cast<double>(std::numeric_limits<float>::max()))) return std::nullopt;
  return static_cast<float>(*v);
}

// A non-negative JSON integer not above `max`.
inline std::optional<std::uint64_t> unsigned_of(const nlohmann::json& value, std::uint64_t max) {
  std::uint64_t v = 0;
  if (value.is_number_unsigned()) {
    v = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto s = value.get<std::int64_t>();
    if (s < 0) return std::nullopt;
    v = static_cast<std::uint64_t>(s);
  } else {
    return std::nullopt;
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace tavro_core::remote::json_read
