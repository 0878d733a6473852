#pragma once
// The one TOML writer of the files the program writes ("config.toml",
// "state.toml", "favorites.toml", "servers.toml"). Every such file has the
// same layout: its header comment, the top-level keys one per line in the
// model's order, then each table after one empty line, opened by its header
// line. The writer puts lines in the order it is told; the order is the
// caller's model. Reading stays with toml++.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tavro_core::base {

// Why a file could not be rendered; nothing is written then. Both are I/O
// errors of the kind "other" to callers: message() is the text they show.
enum class TomlWriteErrc {
  // A path is not valid UTF-8: "path contains invalid UTF-8 characters".
  invalid_path = 1,
  // Any other value TOML cannot hold (a text that is not UTF-8, an unsigned
  // number beyond the signed 64-bit range): "an error occurred when writing
  // a value".
  bad_value = 2,
};

const std::error_category& toml_write_category();
std::error_code make_error_code(TomlWriteErrc e);

// A float in the shortest decimal form that reads back to the same value of
// its width (a 32-bit one also when read as a double and narrowed, as TOML
// readers do), in plain notation, with ".0" added to whole numbers: 2.0, -3.5,
// 0.1, 100000000000000000000.0; nan, inf and -inf. Every 32-bit float is
// written so; a double whose plain form would pass 100 characters (beyond
// about 1e±98, more than TOML readers take) gets the exponent form 1e+300.
std::string toml_float(float value);
std::string toml_float(double value);

// A text in the first TOML string form that keeps it exactly: "…" when it has
// no backslash, double quote or control character; '…' when it has a
// backslash or double quote but no single quote or control character (a
// Windows path); otherwise "…" with escapes. Line breaks and tabs count as
// control characters. None when the text is not valid UTF-8.
std::optional<std::string> toml_string(std::string_view text);

// Collects a file's text line by line. The first failed value is kept and
// reported by finish(); lines after it are still taken but nothing is lost by
// that, since a failed file is never written.
class TomlWriter {
 public:
  // `header` comes first, exactly as given (comment lines ended by "\n").
  explicit TomlWriter(std::string_view header);

  // One line "key = value" each. Keys are bare keys of the model.
  void boolean(std::string_view key, bool value);
  void integer(std::string_view key, std::int64_t value);
  void unsigned_integer(std::string_view key, std::uint64_t value);
  void float32(std::string_view key, float value);
  void float64(std::string_view key, double value);
  void string(std::string_view key, std::string_view value);
  void path(std::string_view key, const std::filesystem::path& value);

  // Arrays stand on one line: "[a, b, c]", an empty one as "[]".
  void empty_array(std::string_view key);
  void strings(std::string_view key, std::span<const std::string> values);
  void paths(std::string_view key, std::span<const std::filesystem::path> values);
  void float32s(std::string_view key, std::span<const float> values);
  void unsigned_integers(std::string_view key, std::span<const std::uint64_t> values);

  // An empty line, then "[name]" or "[[name]]"; the keys after it belong to
  // that table.
  void table(std::string_view name);
  void array_table(std::string_view name);

  // The whole text, or the first error met.
  [[nodiscard]] std::expected<std::string, std::error_code> finish() &&;

 private:
  void line(std::string_view key, std::string_view value);
  void fail(TomlWriteErrc why);
  // The value's TOML text; a text TOML cannot hold fails the file with `why`.
  std::string text_value(std::string_view value, TomlWriteErrc why);
  std::string unsigned_value(std::uint64_t value);

  std::string text_;
  std::error_code error_;
};

}  // namespace tavro_core::base

template <>
struct std::is_error_code_enum<tavro_core::base::TomlWriteErrc> : std::true_type {};
