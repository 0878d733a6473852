#include "config/document.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <optional>
#include <sstream>
#include <utility>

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
// The parser's own checks end the process on some malformed input (a table
// header such as "[,x]") where a build without them reports a parse error.
// Every build takes that error path, so a bad file is refused, never fatal.
#undef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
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

// An integer literal the reader cannot hold: where it stood and its value.
struct WideInteger {
  SourcePos at;
  std::uint32_t length = 0;  // of the literal as written (ASCII, so columns)
  TomlValue::Range range = TomlValue::Range::Beyond128;
  std::string text;
  std::uint64_t wide = 0;
};

using u128 = unsigned __int128;

std::string decimal(u128 magnitude, bool negative) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// A TOML integer literal, strictly as TOML writes one (a sign and no leading
// zero for decimal only; '_' only between digits): its sign and magnitude,
// the magnitude absent when it exceeds 128 bits. None when it is no integer.
std::optional<std::pair<bool, std::optional<u128>>> integer_literal(std::string_view s) {
  bool negative = false;
  unsigned base = 10;
  if (s.starts_with("0x") || s.starts_with("0o") || s.starts_with("0b")) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    if (s.size() > 1 && s[0] == '0') return std::nullopt;
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::optional<u128> magnitude = 0;
  char previous = 0;
  for (const char c : s) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else {
      const int d = digit_value(c);
      if (d >= static_cast<int>(base)) return std::nullopt;
      if (magnitude) {
        const u128 limit = ~static_cast<u128>(0);
        if (*magnitude > (limit - static_cast<u128>(d)) / base) {
          magnitude.reset();
        } else {
          magnitude = *magnitude * base + static_cast<u128>(d);
        }
      }
    }
    previous = c;
  }
  return std::pair{negative, magnitude};
}

// The literal's range and value when the reader cannot hold it; none when
// it fits the signed 64-bit range.
std::optional<WideInteger> classify(std::string_view literal, SourcePos at) {
  const auto parsed = integer_literal(literal);
  if (!parsed) return std::nullopt;
  const auto [negative, magnitude] = *parsed;
  using Range = TomlValue::Range;
  constexpr u128 kI64 = static_cast<u128>(1) << 63;
  constexpr u128 kI128 = static_cast<u128>(1) << 127;
  WideInteger out{at, static_cast<std::uint32_t>(literal.size()), Range::Beyond128, std::string(literal), 0};
  if (!magnitude) return out;
  const u128 m = *magnitude;
  if (negative ? m <= kI64 : m < kI64) return std::nullopt;
  if (!negative && m <= UINT64_MAX) {
    out.range = Range::U64;
    out.wide = static_cast<std::uint64_t>(m);
  } else if (negative ? m <= kI128 : m < kI128) {
    out.range = Range::I128;
  } else if (!negative) {
    out.range = Range::U128;
  } else {
    return out;
  }
  out.text = decimal(m, negative);
  return out;
}

// The reader holds signed 64-bit integers only. This pass finds every
// integer literal in a value's place that does not fit, notes it, and writes
// 0 in its stead (padded with blanks, so every position stays), before the
// text is handed to the reader. It knows strings, comments, table headers,
// arrays and inline tables; the reader still judges the syntax.
class WidePass {
 public:
  explicit WidePass(std::string_view text) : text_(text), patched_(text) {}

  void run() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '#') {
        while (at_ < text_.size() && text_[at_] != '\n') step();
      } else if (c == '"' || c == '\'') {
        skip_string(c);
        value_done();
      } else if (c == '=') {
        want_value_ = true;
        step();
      } else if (c == '[') {
        if (want_value_ || in_array()) {
          nesting_.push_back('[');
          step();
        } else {
          skip_header();
        }
      } else if (c == '{') {
        nesting_.push_back('{');
        want_value_ = false;
        step();
      } else if (c == ']' || c == '}') {
        if (!nesting_.empty()) nesting_.pop_back();
        step();
        value_done();
      } else if (c == ',') {
        want_value_ = in_array();
        step();
      } else if (c == '\n') {
        if (nesting_.empty()) want_value_ = false;
        step();
      } else if (word_char(c)) {
        word();
      } else {
        step();
      }
    }
  }

  std::string& patched() { return patched_; }
  const std::vector<WideInteger>& found() const { return found_; }

 private:
  static bool word_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '+' ||
           c == '-' || c == '.' || c == ':';
  }

  bool in_array() const { return !nesting_.empty() && nesting_.back() == '['; }

  // After a value: in an array the next one follows a comma; elsewhere a key
  // comes next.
  void value_done() {
    if (!in_array()) want_value_ = false;
  }

  void step() {
    const auto byte = static_cast<unsigned char>(text_[at_]);
    if (byte == '\n') {
      ++pos_.line;
      pos_.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++pos_.column;
    }
    ++at_;
  }

  void word() {
    const std::size_t begin = at_;
    const SourcePos where = pos_;
    while (at_ < text_.size() && word_char(text_[at_])) step();
    if (!want_value_) return;
    want_value_ = in_array();
    const std::string_view literal = text_.substr(begin, at_ - begin);
    if (auto wide = classify(literal, where)) {
      patched_.replace(begin, literal.size(), literal.size(), ' ');
      patched_[begin] = '0';
      found_.push_back(std::move(*wide));
    }
  }

  void skip_string(char quote) {
    const bool triple = text_.substr(at_, 3) == std::string(3, quote);
    for (int i = 0; i < (triple ? 3 : 1); ++i) step();
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\\' && quote == '"') {
        step();
        if (at_ < text_.size()) step();
        continue;
      }
      if (c == '\n' && !triple) return;
      if (c == quote && (!triple || text_.substr(at_, 3) == std::string(3, quote))) {
        for (int i = 0; i < (triple ? 3 : 1); ++i) step();
        // Up to two quotes may end the content right before the closing ones.
        for (int i = 0; triple && i < 2 && at_ < text_.size() && text_[at_] == quote; ++i) step();
        return;
      }
      step();
    }
  }

  // A table header holds keys only: up to its closing bracket.
  void skip_header() {
    while (at_ < text_.size() && text_[at_] == '[') step();
    while (at_ < text_.size() && text_[at_] != ']' && text_[at_] != '\n') {
      if (text_[at_] == '"' || text_[at_] == '\'') {
        skip_string(text_[at_]);
      } else {
        step();
      }
    }
    while (at_ < text_.size() && text_[at_] == ']') step();
  }

  std::string_view text_;
  std::string patched_;
  std::size_t at_ = 0;
  SourcePos pos_{1, 1};
  bool want_value_ = false;
  std::vector<char> nesting_;  // '[' arrays and '{' inline tables, innermost last
  std::vector<WideInteger> found_;
};

// Puts the noted values back into the integers that stand where they stood.
void restore_wide(TomlValue& value, const std::vector<WideInteger>& found) {
  if (value.kind == TomlValue::Kind::Integer) {
    for (const auto& wide : found) {
      if (wide.at != value.span.begin) continue;
      value.range = wide.range;
      value.text = wide.text;
      value.wide = wide.wide;
      value.integer = 0;
      // The span covers the literal, not the blanks written after the 0.
      value.span.end = {wide.at.line, wide.at.column + wide.length};
      break;
    }
    return;
  }
  for (auto& item : value.items) restore_wide(item, found);
  for (auto& entry : value.entries) restore_wide(entry.value, found);
}

}  // namespace

std::expected<TomlValue, DocumentError> parse_document(std::string_view text) {
  WidePass pass(text);
  pass.run();
  auto parsed = toml::parse(pass.patched());
  if (!parsed) {
    const SourcePos where = pos_of(parsed.error().source().begin);
    return std::unexpected(DocumentError{std::string(parsed.error().description()), {}, SourceSpan{where, where}});
  }
  TomlValue out = convert(parsed.table());
  if (!pass.found().empty()) restore_wide(out, pass.found());
  return out;
}

}  // namespace tavro_core::config
