#include "base/toml_writer.h"

#include "base/numbers.h"
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

namespace tavro_core::base {
namespace {

class TomlWriteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tavro.toml_write"; }
  std::string message(int value) const override {
    switch (static_cast<TomlWriteErrc>(value)) {
      case TomlWriteErrc::invalid_path:
        return "path contains invalid UTF-8 characters";
      case TomlWriteErrc::bad_value:
        return "an error occurred when writing a value";
    }
    return "unknown TOML write error";
  }
};

// Only asserts use it, so a release build does not.
[[maybe_unused]] bool bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// C0 controls (line breaks and tab among them), DEL and C1 controls: no TOML
// reader has to take them raw, and none of them may stand in a literal string.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Longest number written without an exponent. toml++ refuses numbers of more
// than 126 characters; 32-bit floats never come near (47 at most), doubles
// beyond about 1e±98 would.
constexpr std::size_t kMaxPlainFloat = 100;

// The shortest scientific form "d.ddde±x" that reads back to `value`. TOML
// readers (toml++, Python's tomllib) read every float as a double, and our
// loaders narrow that to 32 bits: for a few floats (7.038531e-26 among them)
// the shortest float form lies so close to the middle between two floats
// that going through the double lands on the neighbour, so a float takes
// more digits until the double path gives it back.
template <typename F>
std::string scientific_text(F value) {
  std::array<char, 64> buffer{};
  const auto shortest_form =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  assert(shortest_form.ec == std::errc{});
  char* end = shortest_form.ptr;
  if constexpr (std::is_same_v<F, float>) {
    // Digits after the point of the shortest form; each retry adds one.
    const std::string_view shortest(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const std::size_t point = shortest.find('.');
    int precision = point == std::string_view::npos ? 0 : static_cast<int>(shortest.find('e') - point - 1);
    for (;;) {
      double read = 0;
      const auto parsed = std::from_chars(buffer.data(), end, read);
      assert(parsed.ec == std::errc{});
      (void)parsed;
      if (static_cast<float>(read) == value) break;
      // Seventeen significant digits read back as the widened float itself,
      // which narrows to `value`: the loop ends by then.
      ++precision;
      assert(precision <= 16);
      const auto longer = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                        std::chars_format::scientific, precision);
      assert(longer.ec == std::errc{});
      end = longer.ptr;
    }
  }
  return std::string(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

// Digits and exponent of the shortest round-trip form, laid out without an
// exponent: the digits of "d.ddde±x" stay and the point moves.
template <typename F>
std::string float_text(F value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const std::string scientific = scientific_text(value);
  std::string_view sci(scientific);

  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const auto exponent = parse_i32(sci.substr(e + 1));
  assert(exponent);
  // The number is 0.<digits> times ten to the power of `point`.
  const int point = *exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  if (out.size() > kMaxPlainFloat) return scientific;
  return out;
}

std::string escaped_basic(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t cp = text::next_code_point(text, at);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (is_control(cp)) {
      out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text, start, at - start);
    }
  }
  out += '"';
  return out;
}

template <typename T, typename Format>
std::string array_text(std::span<const T> values, Format&& format) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += format(values[i]);
  }
  out += ']';
  return out;
}

}  // namespace

const std::error_category& toml_write_category() {
  static const TomlWriteCategory category;
  return category;
}

std::error_code make_error_code(TomlWriteErrc e) { return {static_cast<int>(e), toml_write_category()}; }

std::string toml_float(float value) { return float_text(value); }
std::string toml_float(double value) { return float_text(value); }

std::optional<std::string> toml_string(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  bool quote_or_backslash = false;
  bool single_quote = false;
  bool control = false;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t cp = text::next_code_point(text, at);
    if (cp == '"' || cp == '\\') quote_or_backslash = true;
    if (cp == '\'') single_quote = true;
    if (is_control(cp)) control = true;
  }
  if (control) return escaped_basic(text);
  if (!quote_or_backslash) return fmt::format("\"{}\"", text);
  if (!single_quote) return fmt::format("'{}'", text);
  return escaped_basic(text);
}

TomlWriter::TomlWriter(std::string_view header) : text_(header) {}

void TomlWriter::line(std::string_view key, std::string_view value) {
  assert(bare_key(key));
  text_ += key;
  text_ += " = ";
  text_ += value;
  text_ += '\n';
}

void TomlWriter::fail(TomlWriteErrc why) {
  if (!error_) error_ = make_error_code(why);
}

std::string TomlWriter::text_value(std::string_view value, TomlWriteErrc why) {
  auto text = toml_string(value);
  if (!text) {
    fail(why);
    return "\"\"";
  }
  return std::move(*text);
}

std::string TomlWriter::unsigned_value(std::uint64_t value) {
  // TOML integers are signed 64-bit.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail(TomlWriteErrc::bad_value);
  return fmt::to_string(value);
}

void TomlWriter::boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }

void TomlWriter::integer(std::string_view key, std::int64_t value) { line(key, fmt::to_string(value)); }

void TomlWriter::unsigned_integer(std::string_view key, std::uint64_t value) { line(key, unsigned_value(value)); }

void TomlWriter::float32(std::string_view key, float value) { line(key, toml_float(value)); }

void TomlWriter::float64(std::string_view key, double value) { line(key, toml_float(value)); }

void TomlWriter::string(std::string_view key, std::string_view value) {
  line(key, text_value(value, TomlWriteErrc::bad_value));
}

void TomlWriter::path(std::string_view key, const std::filesystem::path& value) {
  line(key, text_value(value.native(), TomlWriteErrc::invalid_path));
}

void TomlWriter::empty_array(std::string_view key) { line(key, "[]"); }

void TomlWriter::strings(std::string_view key, std::span<const std::string> values) {
  line(key, array_text(values, [&](const std::string& v) { return text_value(v, TomlWriteErrc::bad_value); }));
}

void TomlWriter::paths(std::string_view key, std::span<const std::filesystem::path> values) {
  line(key, array_text(values, [&](const std::filesystem::path& v) {
         return text_value(v.native(), TomlWriteErrc::invalid_path);
       }));
}

void TomlWriter::float32s(std::string_view key, std::span<const float> values) {
  line(key, array_text(values, [](float v) { return toml_float(v); }));
}

void TomlWriter::unsigned_integers(std::string_view key, std::span<const std::uint64_t> values) {
  line(key, array_text(values, [&](std::uint64_t v) { return unsigned_value(v); }));
}

void TomlWriter::table(std::string_view name) {
  assert(bare_key(name));
  text_ += fmt::format("\n[{}]\n", name);
}

void TomlWriter::array_table(std::string_view name) {
  assert(bare_key(name));
  text_ += fmt::format("\n[[{}]]\n", name);
}

std::expected<std::string, std::error_code> TomlWriter::finish() && {
  if (error_) return std::unexpected(error_);
  return std::move(text_);
}

}  // namespace tavro_core::base
