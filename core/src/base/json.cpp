#include "base/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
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

namespace {

struct Parsed {
  nlohmann::json value;
  std::optional<std::string> duplicate;  // the first key given twice in one object
  std::string syntax;                    // the reader's description; empty when it read a value
};

// Parses with exceptions so the reader's fault and its place are known.
Parsed parse_checked(std::string_view text, bool refuse_duplicates) {
  using nlohmann::json;
  Parsed out;
  // One set of seen keys per open object; the callback sees keys in order.
  std::vector<std::unordered_set<std::string>> open;
  const json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (refuse_duplicates && !open.empty() && !open.back().insert(parsed.get<std::string>()).second &&
            !out.duplicate) {
          out.duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    out.value = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true);
  } catch (const json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error …"
    std::string_view what = e.what();
    if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    // The reader counts bytes read from 1; turn that into a line and column.
    const std::size_t upto = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < upto; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    out.syntax = std::string(what) + " at line " + std::to_string(line) + " column " +
                 std::to_string(upto - line_start + 1);
    if (e.byte == 0) out.syntax = std::string(what);
  } catch (const json::exception& e) {
    out.syntax = e.what();
  }
  return out;
}

}  // namespace

std::expected<nlohmann::json, JsonError> parse_strict(std::string_view text) {
  Parsed parsed = parse_checked(text, true);
  if (parsed.duplicate) return std::unexpected(JsonError::DuplicateKey);
  if (!parsed.syntax.empty()) return std::unexpected(JsonError::Syntax);
  return std::move(parsed.value);
}

std::expected<nlohmann::json, std::string> parse_described(std::string_view text, bool refuse_duplicates) {
  Parsed parsed = parse_checked(text, refuse_duplicates);
  if (parsed.duplicate) return std::unexpected("the key \"" + *parsed.duplicate + "\" is given twice");
  if (!parsed.syntax.empty()) return std::unexpected(std::move(parsed.syntax));
  return std::move(parsed.value);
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

const nlohmann::json& json_member(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kMissing;
  if (!value.is_object()) return kMissing;
  const auto it = value.find(key);
  return it == value.end() ? kMissing : *it;
}

}  // namespace tavro_core::base
