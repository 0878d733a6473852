/*
 * Turns parsed TOML values into C++ types, or into a DocumentError that says what was found, what
 * was expected and where. The readers check the kind first and then, for integers, the range. The
 * table walk in read_table uses match_field to turn a key into a member index. An error starts
 * with an empty key path, and under_key fills it from the inside out as the error passes up
 * through the tables.
 */
#include "config/fields.h"

#include "base/text.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tavro_core::config {
namespace {

// A string as the messages quote it: in double quotes, with quotes and
// backslashes escaped and control characters spelt out.
std::string debug_quoted(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  // Control characters are spelt out after the loop, so that a backslash this may add is not
  // escaped a second time.
  return '"' + text::escape_controls(out) + '"';
}

// Shortest round-trip form that still reads as a float ("60.0", not "60").
std::string float_text(double value) {
  std::string out = fmt::format("{}", value);
  // Infinity and NaN stay as they are, since "inf.0" is no number; an exponent form such as
  // "1e+20" already reads as a float.
  if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// The key path stays empty because a value does not know its own key; under_key adds it later.
DocumentError at(const TomlValue& value, std::string message) {
  return {std::move(message), {}, value.span};
}

}  // namespace

std::string found_text(const TomlValue& value) {
  switch (value.kind) {
    case TomlValue::Kind::Table: return "map";
    case TomlValue::Kind::Array: return "sequence";
    case TomlValue::Kind::String: return "string " + debug_quoted(value.text);
    case TomlValue::Kind::Integer:
      switch (value.range) {
        case TomlValue::Range::I64: return fmt::format("integer `{}`", value.integer);
        case TomlValue::Range::I128: return fmt::format("integer `{}` as i128", value.text);
        case TomlValue::Range::U128: return fmt::format("integer `{}` as u128", value.text);
        case TomlValue::Range::U64:
        case TomlValue::Range::Beyond128: return fmt::format("integer `{}`", value.text);
      }
      return "integer";
    case TomlValue::Kind::Float: return fmt::format("floating point `{}`", float_text(value.floating));
    case TomlValue::Kind::Boolean: return fmt::format("boolean `{}`", value.boolean);
    case TomlValue::Kind::Date: return fmt::format("date `{}`", value.text);
    case TomlValue::Kind::Time: return fmt::format("time `{}`", value.text);
    case TomlValue::Kind::DateTime: return fmt::format("date-time `{}`", value.text);
  }
  return "value";
}

DocumentError invalid_type(const TomlValue& found, std::string_view expected) {
  return at(found, fmt::format("invalid type: {}, expected {}", found_text(found), expected));
}

DocumentError invalid_value(const TomlValue& found, std::string_view expected) {
  return at(found, fmt::format("invalid value: {}, expected {}", found_text(found), expected));
}

// The absent key has no position of its own, so only the message names it and the key path ends at
// the table.
DocumentError missing_field(const TomlValue& table, std::string_view key) {
  return at(table, fmt::format("missing field `{}`", key));
}

DocumentError duplicate_field(const TomlEntry& entry) {
  return {fmt::format("duplicate field `{}`", text::escape_controls(entry.key)), {}, entry.key_span};
}

std::string expected_keys(std::span<const std::string_view> keys) {
  switch (keys.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", keys[0]);
    case 2: return fmt::format("`{}` or `{}`", keys[0], keys[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", keys[i]);
  }
  return out;
}

// read_table marks members as seen by this index and hands it to `read_field`, so the order of
// `keys` must agree with the indexes handled there.
Read<std::size_t> match_field(const TomlEntry& entry, std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (entry.key == keys[i]) return i;
  }
  return std::unexpected(DocumentError{
      fmt::format("unknown field `{}`, expected {}", text::escape_controls(entry.key), expected_keys(keys)), {},
      entry.key_span});
}

// Enclosing tables call this on the way out, so the outer key goes in front: an error at `b`
// inside table `a` first gets the path "b", then "a", "b".
DocumentError under_key(DocumentError error, std::string_view key, const TomlValue& value) {
  error.key_path.insert(error.key_path.begin(), std::string(key));
  // The innermost position wins, as an outer value would point at a larger part of the file.
  if (!error.span) error.span = value.span;
  return error;
}

// Call it only for an Integer: `range` is used without a look at the kind.
std::optional<DocumentError> beyond_64_bits(const TomlValue& value, std::string_view expected) {
  switch (value.range) {
    case TomlValue::Range::I64:
    case TomlValue::Range::U64: return std::nullopt;
    case TomlValue::Range::I128:
    case TomlValue::Range::U128: return invalid_type(value, expected);
    case TomlValue::Range::Beyond128: return at(value, "integer number overflowed");
  }
  return std::nullopt;
}

Read<std::uint32_t> read_u32(const TomlValue& value) {
  if (value.kind != TomlValue::Kind::Integer) return std::unexpected(invalid_type(value, "u32"));
  if (auto refused = beyond_64_bits(value, "u32")) return std::unexpected(std::move(*refused));
  // The U64 test comes first so that `integer` is read only in the I64 range. 4294967295 passes;
  // 4294967296 and -1 are invalid values.
  if (value.range == TomlValue::Range::U64 || value.integer < 0 ||
      value.integer > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid_value(value, "u32"));
  }
  return static_cast<std::uint32_t>(value.integer);
}

Read<std::uint64_t> read_u64(const TomlValue& value) {
  if (value.kind != TomlValue::Kind::Integer) return std::unexpected(invalid_type(value, "u64"));
  if (auto refused = beyond_64_bits(value, "u64")) return std::unexpected(std::move(*refused));
  if (value.range == TomlValue::Range::U64) return value.wide;
  // Refused before the cast, which would turn -1 into 18446744073709551615.
  if (value.integer < 0) return std::unexpected(invalid_value(value, "u64"));
  return static_cast<std::uint64_t>(value.integer);
}

Read<bool> read_bool(const TomlValue& value) {
  if (value.kind != TomlValue::Kind::Boolean) return std::unexpected(invalid_type(value, "a boolean"));
  return value.boolean;
}

Read<std::string> read_string(const TomlValue& value) {
  if (value.kind != TomlValue::Kind::String) return std::unexpected(invalid_type(value, "a string"));
  return value.text;
}

// The text is taken as it stands: a relative path is not resolved, and an empty string gives an
// empty path.
Read<std::filesystem::path> read_path(const TomlValue& value) {
  if (value.kind != TomlValue::Kind::String) return std::unexpected(invalid_type(value, "path string"));
  return std::filesystem::path(value.text);
}

// One bad element refuses the whole list, and the error points at that element, not at the array.
Read<std::vector<std::string>> read_string_list(const TomlValue& value) {
  return read_list<std::string>(value, read_string);
}

}  // namespace tavro_core::config
