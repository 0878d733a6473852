#include "settings/eq_choice.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tavro_core::autoeq {
namespace {

using nlohmann::json;

// The shortest text that reads back as the same float, with ".0" on whole
// numbers so they stay recognisably real; null for NaN and infinities.
void append_number(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // 32 bytes hold any float's shortest form.
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// A number that rounds to a finite float. The shortest text of the largest
// float reads as a double just above it, so values up to half a step beyond
// it count as it; the conversion itself is undefined out there.
std::optional<float> as_float(const json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kHalfStep = 0x1p103;  // half the distance from the largest float to the next power of two
  if (!std::isfinite(d) || std::fabs(d) >= kMax + kHalfStep) return std::nullopt;
  if (std::fabs(d) > kMax) return static_cast<float>(std::copysign(kMax, d));
  return static_cast<float>(d);
}

std::expected<EqChoice, EqChoiceError> from_object(const json& object) {
  if (!object.is_object()) return std::unexpected(EqChoiceError::NotAnObject);
  const auto preamp = object.find("preampDb");
  const auto gains = object.find("gainsDb");
  if (preamp == object.end() || gains == object.end()) return std::unexpected(EqChoiceError::Missing);

  EqChoice choice;
  const auto p = as_float(*preamp);
  if (!p) return std::unexpected(EqChoiceError::BadValue);
  choice.preamp_db = *p;
  if (!gains->is_array() || gains->size() != EQ_BANDS) return std::unexpected(EqChoiceError::BadValue);
  for (std::size_t i = 0; i < EQ_BANDS; ++i) {
    const auto g = as_float((*gains)[i]);
    if (!g) return std::unexpected(EqChoiceError::BadValue);
    choice.gains_db[i] = *g;
  }
  if (const auto preset = object.find("preset"); preset != object.end() && !preset->is_null()) {
    if (!preset->is_string()) return std::unexpected(EqChoiceError::BadValue);
    choice.preset = preset->get<std::string>();
  }
  return choice;
}

}  // namespace

std::string_view to_string(EqChoiceError error) {
  switch (error) {
    case EqChoiceError::NotJson: return "equaliser choice is not JSON";
    case EqChoiceError::NotAnObject: return "equaliser choice is not a JSON object";
    case EqChoiceError::Missing: return "equaliser choice lacks preampDb or gainsDb";
    case EqChoiceError::BadValue: return "equaliser choice has a value of the wrong kind";
  }
  return {};
}

std::string write_eq_choice(const EqChoice& choice) {
  std::string out = "{\"preampDb\":";
  append_number(out, choice.preamp_db);
  out += ",\"gainsDb\":[";
  for (std::size_t i = 0; i < EQ_BANDS; ++i) {
    if (i > 0) out += ',';
    append_number(out, choice.gains_db[i]);
  }
  out += ']';
  if (choice.preset) {
    out += ",\"preset\":";
    // Replacing bad bytes keeps dump from throwing and the text valid JSON.
    out += json(*choice.preset).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  out += '}';
  return out;
}

std::expected<EqChoice, EqChoiceError> read_eq_choice(std::string_view text) {
  try {
    const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::unexpected(EqChoiceError::NotJson);
    return from_object(parsed);
  } catch (const json::exception&) {
    // The reads above check types first; nothing of the library's should
    // escape, but its exceptions must not leave this module either.
    return std::unexpected(EqChoiceError::BadValue);
  }
}

}  // namespace tavro_core::autoeq
