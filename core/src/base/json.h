#pragma once
// Strict JSON reading and float writing shared by every area that speaks JSON.
// nlohmann's full header stays in the .cpp files that build or walk documents.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tavro_core::base {

enum class JsonError {
  Syntax,        // not one JSON value, or bytes after it
  DuplicateKey,  // an object names one key twice
};

[[nodiscard]] std::string_view to_string(JsonError error);

// `text` as one JSON document; an object that gives a key twice is refused,
// since which of the two a reader keeps differs from reader to reader.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_strict(std::string_view text);

// As parse_strict (or, with `refuse_duplicates` false, keeping the last of a
// repeated key), with a description of the fault for the caller to show: the
// reader's words followed by " at line {} column {}", or the repeated key.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_described(std::string_view text,
                                                                        bool refuse_duplicates = true);

// A 32-bit float as the double that prints as its shortest round-trip text
// ("0.1", "3.0"); null for NaN and infinities.
[[nodiscard]] nlohmann::json json_float(float value);

// The member `key` of an object; a null value when it is missing or when
// `value` is no object, so answers of another shape read as empty.
[[nodiscard]] const nlohmann::json& json_member(const nlohmann::json& value, std::string_view key);

}  // namespace tavro_core::base
