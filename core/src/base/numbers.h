#pragma once
// Saturating conversions and sums, and base-10 parsers of our own (a leading
// "+" is accepted, overflow is refused, nothing but digits after the sign).

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavro_core::base {

// Float to integer, clamped to T's range; NaN gives 0.
template <std::integral T, std::floating_point F>
constexpr T sat_cast(F value) {
  if (std::isnan(value)) return 0;
  // Compare in long double so the bounds of 64-bit types are exact.
  const long double v = value;
  if (v <= static_cast<long double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<long double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

// Integer to integer, clamped to T's range.
template <std::integral T, std::integral U>
constexpr T sat_cast(U value) {
  if (std::in_range<T>(value)) return static_cast<T>(value);
  if constexpr (std::is_signed_v<U>) {
    if (value < 0) return std::numeric_limits<T>::min();
  }
  return std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T sat_add(T a, T b) {
  T out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  if constexpr (std::is_signed_v<T>) {
    return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

template <std::integral T>
constexpr T sat_sub(T a, T b) {
  T out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  if constexpr (std::is_signed_v<T>) {
    return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return 0;
  }
}

template <std::integral T>
constexpr T sat_mul(T a, T b) {
  T out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  if constexpr (std::is_signed_v<T>) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

// Base-10 parsers: optional "+" (and "-" for signed types), then one or more
// ASCII digits and nothing else. No white space, no base prefixes.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);
std::optional<std::uint16_t> parse_u16(std::string_view text);

// A decimal floating-point number as from_chars reads it, with an optional
// leading "+"; the whole text must be used. Infinities and NaN are refused.
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

// A size for people: "4 MiB", "512 KiB", "1536 KiB", "100 bytes" (the
// largest unit that shows it exactly).
std::string byte_size_text(std::uint64_t bytes);

// A total order for floats (NaN after everything), for sorting lists by float.
bool total_less(double a, double b);

}  // namespace tavro_core::base
