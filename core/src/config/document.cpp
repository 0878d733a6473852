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

// Tables, arrays and dotted keys may nest this deep: the tree is built and
// read by recursion, which deeper documents would run off the stack.
constexpr std::size_t kMaxDepth = 100;

// The reader holds signed 64-bit integers only. This pass finds every
// integer literal in a value's place that does not fit, notes it, and writes
// 0 in its stead (padded with blanks, so every position stays), before the
// text is handed to the reader. It knows strings, comments, table headers,
// arrays and inline tables; the reader still judges the syntax. It refuses
// what the reader must not see: nesting deeper than kMaxDepth, and bytes
// outside ASCII where only a key or value may stand (the reader's Unicode
// bare keys, a TOML 1.1 draft form, misbehave on them).
class WidePass {
 public:
  explicit WidePass(std::string_view text) : text_(text), patched_(text) {
    // The reader passes over a byte order mark at the start, as TOML allows.
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  }

  void run() {
    while (at_ < text_.size() && !error_) {
      const char c = text_[at_];
      if (c == '#') {
        while (at_ < text_.size() && text_[at_] != '\n') step();
      } else if (c == '"' || c == '\'') {
        skip_string(c);
        value_done();
      } else if (c == '=') {
        // The value sits below the table it is in, one level for each
        // part of its key.
        value_depth_ = (depths_.empty() ? header_depth_ : depths_.back()) + key_dots_ + 1;
        key_dots_ = 0;
        if (value_depth_ > kMaxDepth) return too_deep();
        want_value_ = true;
        step();
      } else if (c == '[') {
        if (want_value_ || in_array()) {
          // The items of an array sit one level below it.
          if (!open(in_array() ? depths_.back() + 1 : value_depth_ + 1)) return;
          nesting_.push_back('[');
          step();
        } else {
          skip_header();
        }
      } else if (c == '{') {
        if (!open(in_array() ? depths_.back() : value_depth_)) return;
        nesting_.push_back('{');
        want_value_ = false;
        key_dots_ = 0;
        step();
      } else if (c == ']' || c == '}') {
        if (!nesting_.empty()) {
          nesting_.pop_back();
          depths_.pop_back();
        }
        step();
        value_done();
      } else if (c == ',') {
        want_value_ = in_array();
        key_dots_ = 0;
        step();
      } else if (c == '\n') {
        if (nesting_.empty()) {
          want_value_ = false;
          key_dots_ = 0;
        }
        step();
      } else if (word_char(c)) {
        word();
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        return not_ascii();
      } else {
        step();
      }
    }
  }

  std::string& patched() { return patched_; }
  const std::vector<WideInteger>& found() const { return found_; }
  // Set when the text was refused; run() then stopped there.
  const std::optional<DocumentError>& error() const { return error_; }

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

  // An array or inline table whose contents sit at `depth`.
  bool open(std::size_t depth) {
    if (depth > kMaxDepth) {
      too_deep();
      return false;
    }
    depths_.push_back(depth);
    return true;
  }

  void refuse(std::string message) {
    error_ = DocumentError{std::move(message), {}, SourceSpan{pos_, {pos_.line, pos_.column + 1}}};
  }
  void too_deep() { refuse(fmt::format("tables and arrays nested deeper than {} levels", kMaxDepth)); }
  void not_ascii() { refuse("a character outside ASCII outside a string or comment (quote a key that holds one)"); }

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
    if (!want_value_) {
      // Part of a key: each dot outside quotes goes one table deeper.
      const std::string_view key = text_.substr(begin, at_ - begin);
      key_dots_ += static_cast<std::size_t>(std::count(key.begin(), key.end(), '.'));
      return;
    }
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
    const SourcePos start = pos_;
    std::size_t parts = 1;
    while (at_ < text_.size() && text_[at_] == '[') step();
    while (at_ < text_.size() && text_[at_] != ']' && text_[at_] != '\n') {
      if (text_[at_] == '"' || text_[at_] == '\'') {
        skip_string(text_[at_]);
      } else if (static_cast<unsigned char>(text_[at_]) >= 0x80) {
        return not_ascii();
      } else {
        if (text_[at_] == '.') ++parts;
        step();
      }
    }
    while (at_ < text_.size() && text_[at_] == ']') step();
    header_depth_ = parts;
    if (parts > kMaxDepth) {
      pos_ = start;
      too_deep();
    }
  }

  std::string_view text_;
  std::string patched_;
  std::size_t at_ = 0;
  SourcePos pos_{1, 1};
  bool want_value_ = false;
  std::vector<char> nesting_;  // '[' arrays and '{' inline tables, innermost last
  std::vector<std::size_t> depths_;  // for each of nesting_, the depth of what it holds
  std::size_t header_depth_ = 0;     // of the last table header's keys
  std::size_t key_dots_ = 0;         // dots of the key being read
  std::size_t value_depth_ = 0;      // of the value after the last "="
  std::vector<WideInteger> found_;
  std::optional<DocumentError> error_;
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
  if (pass.error()) return std::unexpected(*pass.error());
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
