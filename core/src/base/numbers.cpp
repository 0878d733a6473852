/*
 * Parses whole texts as base-10 numbers, orders doubles with NaN last and words byte counts. The
 * public parsers are instances of two templates, which strip one leading plus, since from_chars
 * does not accept it, and then require from_chars to use all that remains. A failure gives
 * nullopt, not a partial value.
 */
#include "base/numbers.h"

#include <charconv>

namespace tavro_core::base {
namespace {

template <typename T>
std::optional<T> parse_integer(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+-5" and a lone "+" are not numbers.
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  if (text.front() == '-') {
    // Even "-0" is refused for unsigned types.
    if constexpr (std::is_unsigned_v<T>) return std::nullopt;
    if (text.size() == 1) return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // "12a" stops with `end` at the "a"; "70000" as 16 bits sets ec to out of range.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename T>
std::optional<T> parse_floating(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // from_chars reads "inf" and "nan" as valid values, so they are turned away here.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_integer<std::uint64_t>(text); }
std::optional<std::int64_t> parse_i64(std::string_view text) { return parse_integer<std::int64_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_integer<std::uint32_t>(text); }
std::optional<std::int32_t> parse_i32(std::string_view text) { return parse_integer<std::int32_t>(text); }
std::optional<std::uint16_t> parse_u16(std::string_view text) { return parse_integer<std::uint16_t>(text); }
std::optional<double> parse_f64(std::string_view text) { return parse_floating<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_floating<float>(text); }

bool total_less(double a, double b) {
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  // Two NaNs count as equivalent, which keeps the strict weak ordering std::sort requires; a bare
  // < would break it.
  if (na || nb) return !na && nb;
  return a < b;
}

std::string byte_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024;
  constexpr std::uint64_t mib = kib * kib;
  // 1572864 bytes is one and a half MiB, so the remainder sends it on to "1536 KiB".
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace tavro_core::base
