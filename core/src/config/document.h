#pragma once
// A TOML document as a plain tree that remembers where each key and value
// stood, and the error of reading one. The TOML reader itself stays inside
// document.cpp; everything that maps the tree onto the configuration works on
// these types only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::config {

// Line and column count from 1; columns count code points.
struct SourcePos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  friend bool operator==(const SourcePos&, const SourcePos&) = default;
  friend auto operator<=>(const SourcePos&, const SourcePos&) = default;
};

// `end` is one past the last code point.
struct SourceSpan {
  SourcePos begin;
  SourcePos end;

  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

struct TomlEntry;

struct TomlValue {
  enum class Kind { Table, Array, String, Integer, Float, Boolean, Date, Time, DateTime };
  // Which range holds an Integer: the smallest of signed and unsigned 64 and
  // 128 bits, or none.
  enum class Range { I64, U64, I128, U128, Beyond128 };

  Kind kind = Kind::Table;
  SourceSpan span;
  // String: the value; Date, Time, DateTime: as TOML writes it; an Integer
  // outside I64: in decimal (Beyond128: as written).
  std::string text;
  std::int64_t integer = 0;  // Integer in I64
  std::uint64_t wide = 0;    // Integer in U64
  Range range = Range::I64;
  double floating = 0;       // Float
  bool boolean = false;      // Boolean
  std::vector<TomlValue> items;    // Array
  std::vector<TomlEntry> entries;  // Table, in file order; keys are unique
};

struct TomlEntry {
  std::string key;
  SourceSpan key_span;
  TomlValue value;
};

// A refusal of the document: the message, the keys down to the offending
// value (no array indexes) and, when known, where it stands.
struct DocumentError {
  std::string message;
  std::vector<std::string> key_path;
  std::optional<SourceSpan> span;

  friend bool operator==(const DocumentError&, const DocumentError&) = default;
};

// Parses TOML 1.1 text (UTF-8) into the tree; integers of any size are read,
// each with its range. A syntax error, a key or table defined twice, tables
// or arrays nested more than 100 deep, or a character outside ASCII where
// only a key or value may stand (bare keys are ASCII, as in TOML 1.0) is the
// error.
[[nodiscard]] std::expected<TomlValue, DocumentError> parse_document(std::string_view text);

// The error laid out for the operator: with a position, a header line
// "TOML parse error at line L, column C", the offending source line with its
// number and carets under the span, then the message; without one, the
// message and "in `a.b`" naming the key path. No line break at the end.
std::string render_document_error(const DocumentError& error, std::string_view source);

// The key path joined by "." ("quota.overrides").
std::string dotted(const std::vector<std::string>& key_path);

}  // namespace tavro_core::config
