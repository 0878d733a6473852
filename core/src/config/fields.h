#pragma once
// What every reader of a configuration table shares: the value kinds and the
// refusal texts ("invalid type: integer `5`, expected u32", "unknown field
// `x`, expected one of ..."), and the walk over a table's keys in file order.

#include "config/document.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro_core::config {

template <typename T>
using Read = std::expected<T, DocumentError>;

// What a refusal says was found: "integer `5`", "floating point `1.5`",
// "boolean `true`", "string \"yes\"", "map", "sequence", "date-time `...`".
std::string found_text(const TomlValue& value);

DocumentError invalid_type(const TomlValue& found, std::string_view expected);
DocumentError invalid_value(const TomlValue& found, std::string_view expected);
// Points at the table that lacks the key.
DocumentError missing_field(const TomlValue& table, std::string_view key);
DocumentError duplicate_field(const TomlEntry& entry);

// The keys a table knows as a refusal lists them: "`a`", "`a` or `b`", or
// "one of `a`, `b`, `c`".
std::string expected_keys(std::span<const std::string_view> keys);

// The member number of `entry`'s key in `keys` (exact, case-sensitive), or
// the unknown-field refusal pointing at the key.
Read<std::size_t> match_field(const TomlEntry& entry, std::span<const std::string_view> keys);

// Puts `key` in front of the error's key path; an error that has no position
// yet takes the position of `value`.
DocumentError under_key(DocumentError error, std::string_view key, const TomlValue& value);

// An integer beyond the 64-bit ranges as a reader of `expected` refuses it:
// "invalid type: integer `…` as i128, expected …" (or "as u128"), or
// "integer number overflowed" beyond 128 bits; none within 64 bits.
std::optional<DocumentError> beyond_64_bits(const TomlValue& value, std::string_view expected);

Read<std::uint32_t> read_u32(const TomlValue& value);
Read<std::uint64_t> read_u64(const TomlValue& value);
Read<bool> read_bool(const TomlValue& value);
Read<std::string> read_string(const TomlValue& value);
Read<std::filesystem::path> read_path(const TomlValue& value);
// An array of strings; an element of another kind is refused with "a string".
Read<std::vector<std::string>> read_string_list(const TomlValue& value);

// An array read element by element with `read_one(value) -> Read<T>`; not
// an array is refused with "a sequence", and the first refused element ends it.
template <typename T, typename ReadOne>
Read<std::vector<T>> read_list(const TomlValue& value, ReadOne&& read_one) {
  if (value.kind != TomlValue::Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto one = read_one(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

template <typename T, typename U>
std::optional<DocumentError> store(T& target, Read<U> read) {
  if (!read) return std::move(read.error());
  target = std::move(*read);
  return std::nullopt;
}

// Reads a table whose members are `keys`: a value that is not a table is
// refused with `expected` (the member's type name); each key, in file order,
// is matched, refused when unknown or repeated, and handed with its value to
// `read_field(index, value) -> std::optional<DocumentError>`. The first
// refusal ends the reading and carries the key. The result tells which
// members appeared.
template <typename ReadField>
Read<std::vector<bool>> read_table(const TomlValue& value, std::string_view expected,
                                   std::span<const std::string_view> keys, ReadField&& read_field) {
  if (value.kind != TomlValue::Kind::Table) return std::unexpected(invalid_type(value, expected));
  std::vector<bool> seen(keys.size());
  for (const auto& entry : value.entries) {
    auto index = match_field(entry, keys);
    if (!index) return std::unexpected(under_key(std::move(index.error()), entry.key, entry.value));
    if (seen[*index]) return std::unexpected(under_key(duplicate_field(entry), entry.key, entry.value));
    seen[*index] = true;
    if (auto failed = read_field(*index, entry.value)) {
      return std::unexpected(under_key(std::move(*failed), entry.key, entry.value));
    }
  }
  return seen;
}

// read_table into `section` (which holds the defaults), then refuses the
// first absent member of `required` (indexes into `keys`, in order) with
// "missing field". `read_field(section, index, value)` stores one member.
template <typename Section, typename ReadField>
Read<Section> read_struct(const TomlValue& value, std::string_view expected, std::span<const std::string_view> keys,
                          Section section, ReadField&& read_field, std::span<const std::size_t> required = {}) {
  auto seen = read_table(value, expected, keys,
                         [&](std::size_t index, const TomlValue& v) { return read_field(section, index, v); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  for (const std::size_t index : required) {
    if (!(*seen)[index]) return std::unexpected(missing_field(value, keys[index]));
  }
  return section;
}

}  // namespace tavro_core::config
