#include "base/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace tavro_core::base {

std::string_view to_string(JsonError error) {
  switch (error) {
    case JsonError::Syntax: return "not valid JSON";
    case JsonError::DuplicateKey: return "a key is given twice";
  }
  return "not valid JSON";
}

std::expected<nlohmann::json, JsonError> parse_strict(std::string_view text) {
  using nlohmann::json;
  // One set of seen keys per open object; the callback sees keys in order.
  std::vector<std::unordered_set<std::string>> open;
  bool duplicate = false;
  const json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (duplicate) return std::unexpected(JsonError::DuplicateKey);
  if (value.is_discarded()) return std::unexpected(JsonError::Syntax);
  return value;
}

nlohmann::json json_float(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc{}) return nullptr;  // cannot happen: 32 bytes fit every float
  // The double nearest the float's shortest text prints as that same text.
  double nearest = 0;
  std::from_chars(buffer, end, nearest);
  return nearest;
}

}  // namespace tavro_core::base
