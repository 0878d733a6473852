/*
 * Turns a TOML file into a document tree and single nodes of that tree into typed values, with
 * each refusal returned rather than thrown. read_document goes through fixed stages, reading, the
 * UTF-8 check and the parse, and stops at the first that fails. The read functions then convert
 * the nodes a caller hands them, and reason_text flattens a structured refusal into text. No state
 * is kept between calls.
 */
#include "settings/toml_read.h"

#include "base/files.h"
#include "base/text.h"

#include <fmt/format.h>

#include <cstdlib>

namespace tavro_core::persist {

namespace {

// An integer as a float: a wide one from its decimal text.
Read<double> integer_as_double(const TomlValue& value, std::string_view expected) {
  if (value.range == TomlValue::Range::I64) return static_cast<double>(value.integer);
  // The dereference relies on beyond_64_bits returning a refusal for every value in this range.
  if (value.range == TomlValue::Range::Beyond128) return std::unexpected(*config::beyond_64_bits(value, expected));
  // What is left lies outside int64 but within 128 bits, so the digits are converted to a nearby
  // double: 18446744073709551615 becomes 18446744073709551616.0.
  return std::strtod(value.text.c_str(), nullptr);
}

}  // namespace

Read<float> read_f32(const TomlValue& value) {
  if (value.kind == TomlValue::Kind::Float) return static_cast<float>(value.floating);
  if (value.kind == TomlValue::Kind::Integer) {
    auto d = integer_as_double(value, "f32");
    if (!d) return std::unexpected(std::move(d.error()));
    // Large integers lose precision here instead of being refused: 16777217 becomes 16777216.
    return static_cast<float>(*d);
  }
  return std::unexpected(config::invalid_type(value, "f32"));
}

Read<double> read_f64(const TomlValue& value) {
  if (value.kind == TomlValue::Kind::Float) return value.floating;
  if (value.kind == TomlValue::Kind::Integer) return integer_as_double(value, "f64");
  return std::unexpected(config::invalid_type(value, "f64"));
}

Read<std::int64_t> read_i64(const TomlValue& value) {
  if (value.kind != TomlValue::Kind::Integer) return std::unexpected(config::invalid_type(value, "i64"));
  if (auto refused = config::beyond_64_bits(value, "i64")) return std::unexpected(std::move(*refused));
  // An unsigned 64-bit value passes the check above but does not fit the result, for example
  // 9223372036854775808; without this line `integer` would be returned for it.
  if (value.range == TomlValue::Range::U64) return std::unexpected(config::invalid_value(value, "i64"));
  return value.integer;
}

Read<std::pair<std::string, config::SourceSpan>> read_word(const TomlValue& value, std::string_view type) {
  if (value.kind == TomlValue::Kind::String) return std::pair{value.text, value.span};
  if (value.kind != TomlValue::Kind::Table) return std::unexpected(config::invalid_type(value, type));
  if (value.entries.empty()) {
    return std::unexpected(DocumentError{"expected table with exactly 1 entry, found empty table", {}, value.span});
  }
  if (value.entries.size() > 1) {
    return std::unexpected(DocumentError{
        fmt::format("expected table with exactly 1 entry, found table with {} entries", value.entries.size()),
        {},
        value.span});
  }
  // Exactly one entry is left at this point, so front() exists.
  const auto& entry = value.entries.front();
  const TomlValue& unit = entry.value;
  const bool empty = (unit.kind == TomlValue::Kind::Table && unit.entries.empty()) ||
                     (unit.kind == TomlValue::Kind::Array && unit.items.empty());
  if (!empty) {
    return std::unexpected(
        config::under_key(config::invalid_type(unit, "an empty table or an empty array"), entry.key, unit));
  }
  // The key is the word, so its own span is returned and a later "unknown variant" refusal points
  // at the key, not at the table.
  return std::pair{entry.key, entry.key_span};
}

std::string reason_text(const DocumentError& error) {
  std::string out = error.message;
  if (!error.key_path.empty()) out += fmt::format(" in `{}`", config::dotted(error.key_path));
  if (error.span) out += fmt::format(" at line {}, column {}", error.span->begin.line, error.span->begin.column);
  // The reason ends up inside one line on standard error; a word or key read
  // from the file may hold line breaks.
  return text::escape_controls(out);
}

std::optional<std::expected<TomlValue, std::string>> read_document(const std::filesystem::path& path) {
  std::string text;
  if (auto failed = files::read_file(path, text)) {
    // Only a missing file counts as absent. Other failures, such as denied permission, become a
    // reason, which makes load_model move the file aside.
    if (failed == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(failed.message());
  }
  if (!text::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  auto document = config::parse_document(text);
  if (!document) return std::unexpected(reason_text(document.error()));
  return std::move(*document);
}

std::expected<void, std::error_code> write_rendered(const std::filesystem::path& path,
                                                    std::expected<std::string, std::error_code> text) {
  // A failed rendering returns before the path is touched.
  if (!text) return std::unexpected(text.error());
  return write_atomically(path, *text);
}

}  // namespace tavro_core::persist
