#include "config/document.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <sstream>

// The Debian package ships toml++ as a shared library built for TOML 1.0 with
// exceptions; its CMake target says so on every command line. This file uses
// the headers alone instead: the TOML 1.1 forms need the unreleased features
// compiled into the parser, and without exceptions a parse failure is a value.
// The no-exception parser lives in its own ABI namespace, so it cannot clash
// with the shared library's.
#undef TOML_HEADER_ONLY
#undef TOML_SHARED_LIB
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>

namespace tavro_core::config {
namespace {

SourcePos pos_of(const toml::source_position& p) { return {p.line, p.column}; }
SourceSpan span_of(const toml::source_region& r) { return {pos_of(r.begin), pos_of(r.end)}; }

template <typename T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TomlValue convert(const toml::node& node) {
  TomlValue out;
  out.span = span_of(node.source());
  switch (node.type()) {
    case toml::node_type::table: {
      out.kind = TomlValue::Kind::Table;
      for (const auto& [key, value] : *node.as_table()) {
        out.entries.push_back({std::string(key.str()), span_of(key.source()), convert(value)});
      }
      // The reader keeps keys sorted by name; the rules want file order.
      std::stable_sort(out.entries.begin(), out.entries.end(), [](const TomlEntry& a, const TomlEntry& b) {
        return a.key_span.begin < b.key_span.begin;
      });
      break;
    }
    case toml::node_type::array:
      out.kind = TomlValue::Kind::Array;
      for (const auto& item : *node.as_array()) out.items.push_back(convert(item));
      break;
    case toml::node_type::string:
      out.kind = TomlValue::Kind::String;
      out.text = node.as_string()->get();
      break;
    case toml::node_type::integer:
      out.kind = TomlValue::Kind::Integer;
      out.integer = node.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      out.kind = TomlValue::Kind::Float;
      out.floating = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      out.kind = TomlValue::Kind::Boolean;
      out.boolean = node.as_boolean()->get();
      break;
    case toml::node_type::date:
      out.kind = TomlValue::Kind::Date;
      out.text = printed(node.as_date()->get());
      break;
    case toml::node_type::time:
      out.kind = TomlValue::Kind::Time;
      out.text = printed(node.as_time()->get());
      break;
    case toml::node_type::date_time:
      out.kind = TomlValue::Kind::DateTime;
      out.text = printed(node.as_date_time()->get());
      break;
    case toml::node_type::none:
      assert(false && "a parsed document holds no empty nodes");
      break;
  }
  return out;
}

// Byte offset of the start of a 1-based line, or npos past the end.
std::size_t line_start(std::string_view text, std::uint32_t line) {
  std::size_t at = 0;
  for (std::uint32_t n = 1; n < line; ++n) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return at;
    ++at;
  }
  return at;
}

// Byte offset of a position; columns count code points (UTF-8 lead bytes).
std::size_t offset_of(std::string_view text, SourcePos pos) {
  std::size_t at = line_start(text, pos.line);
  if (at == std::string_view::npos) return text.size();
  for (std::uint32_t col = 1; col < pos.column && at < text.size() && text[at] != '\n';) {
    ++at;
    if (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    ++col;
  }
  return at;
}

bool literal_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '+' ||
         c == '-' || c == '.' || c == ':';
}

// A TOML integer literal in any of its notations.
bool integer_literal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  auto all = [](std::string_view digits, auto ok) {
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](char c) { return c == '_' || ok(c); });
  };
  auto dec = [](char c) { return c >= '0' && c <= '9'; };
  if (s.starts_with("0x")) {
    return all(s.substr(2), [&](char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
  }
  if (s.starts_with("0o")) return all(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (s.starts_with("0b")) return all(s.substr(2), [](char c) { return c == '0' || c == '1'; });
  return all(s, dec);
}

struct Literal {
  std::size_t offset = 0;  // bytes
  std::size_t length = 0;  // bytes (ASCII only)
  SourcePos begin;
};

// The reader stops at an integer it cannot hold either at its start (too long
// to classify) or just past its end; find the literal around that point.
std::optional<Literal> integer_at(std::string_view text, SourcePos where) {
  const std::size_t at = offset_of(text, where);
  std::size_t begin = at;
  while (begin > 0 && literal_char(text[begin - 1])) --begin;
  std::size_t end = at;
  while (end < text.size() && literal_char(text[end])) ++end;
  if (begin == end || !integer_literal(text.substr(begin, end - begin))) return std::nullopt;
  const auto back = static_cast<std::uint32_t>(at - begin);  // ASCII: bytes are columns
  if (back >= where.column) return std::nullopt;
  return Literal{begin, end - begin, {where.line, where.column - back}};
}

bool beyond_64_bits(const toml::parse_error& e) {
  const std::string_view d = e.description();
  return d.find("is not representable in 64 bits") != std::string_view::npos ||
         d.find("numeric value too long") != std::string_view::npos;
}

// The keys down to the value that begins at `pos`.
bool path_to(const TomlValue& value, SourcePos pos, std::vector<std::string>& path) {
  if (value.kind == TomlValue::Kind::Integer && value.span.begin == pos) return true;
  for (const auto& item : value.items) {
    if (path_to(item, pos, path)) return true;
  }
  for (const auto& entry : value.entries) {
    path.push_back(entry.key);
    if (path_to(entry.value, pos, path)) return true;
    path.pop_back();
  }
  return false;
}

// Names the key of an integer beyond 64 bits: the text is read again with
// that literal (and any later ones alike) written as 0, and the key whose
// value starts where the literal started is the one.
std::vector<std::string> key_of_literal(std::string_view text, const Literal& literal) {
  std::string patched(text);
  patched.replace(literal.offset, literal.length, literal.length, ' ');
  patched[literal.offset] = '0';
  for (int round = 0; round < 64; ++round) {
    auto again = toml::parse(patched);
    if (again) {
      std::vector<std::string> path;
      if (path_to(convert(again.table()), literal.begin, path)) return path;
      return {};
    }
    if (!beyond_64_bits(again.error())) return {};
    auto next = integer_at(patched, pos_of(again.error().source().begin));
    if (!next) return {};
    patched.replace(next->offset, next->length, next->length, ' ');
    patched[next->offset] = '0';
  }
  return {};
}

DocumentError reader_error(std::string_view text, const toml::parse_error& e) {
  const SourcePos where = pos_of(e.source().begin);
  if (beyond_64_bits(e)) {
    if (auto literal = integer_at(text, where)) {
      const std::string_view digits = text.substr(literal->offset, literal->length);
      auto path = key_of_literal(text, *literal);
      const SourcePos end{literal->begin.line, literal->begin.column + static_cast<std::uint32_t>(literal->length)};
      std::string message =
          path.empty() ? fmt::format("integer `{}` is outside the signed 64-bit range this server reads "
                                     "(-9223372036854775808 to 9223372036854775807)",
                                     digits)
                       : fmt::format("integer `{}` of `{}` is outside the signed 64-bit range this server reads "
                                     "(-9223372036854775808 to 9223372036854775807)",
                                     digits, dotted(path));
      return {std::move(message), std::move(path), SourceSpan{literal->begin, end}};
    }
  }
  return {std::string(e.description()), {}, SourceSpan{where, where}};
}

}  // namespace

std::expected<TomlValue, DocumentError> parse_document(std::string_view text) {
  auto parsed = toml::parse(text);
  if (!parsed) return std::unexpected(reader_error(text, parsed.error()));
  return convert(parsed.table());
}

}  // namespace tavro_core::config
