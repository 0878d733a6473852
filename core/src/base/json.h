#pragma once
// Strict JSON reading and float writing shared by every area that speaks JSON.
// nlohmann's full header stays in the .cpp files that build or walk documents.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::base {

enum class JsonError {
  Syntax,        // not one JSON value, or bytes after it
  DuplicateKey,  // an object names one key twice
};

[[nodiscard]] std::string_view to_string(JsonError error);

// `text` as one JSON document; an object that gives a key twice is refused,
// since which of the two a reader keeps differs from reader to reader.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_strict(std::string_view text);

// A member a reader keeps of an object, with what it keeps below it; an
// empty `below` keeps the member's whole value. The elements of an array
// are picked as the array itself is.
struct JsonPick {
  std::string_view key;
  std::vector<JsonPick> below;
};

// What one parse may keep. Members left out of `pick` are read past without
// being stored (nor checked for repeated keys, since nothing reads them).
struct JsonLimits {
  // Open arrays and objects at once, skipped ones included.
  std::size_t max_depth = 512;
  // The bytes the kept document takes from the allocator, each value
  // charged as the allocator rounds its blocks and an array's slack in full
  // (so never less than it really takes, at most about twice).
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  // The members kept of the top object; empty keeps everything.
  std::vector<JsonPick> pick;
};

// As parse_strict (or, with `refuse_duplicates` false, keeping the last of a
// repeated key), with a description of the fault for the caller to show: the
// reader's words followed by " at line {} column {}", or the repeated key.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_described(std::string_view text,
                                                                        bool refuse_duplicates = true);
// As parse_described, keeping only what `limits` allows; a document nested
// deeper or costing more is refused with a description saying so.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_described(std::string_view text,
                                                                        const JsonLimits& limits,
                                                                        bool refuse_duplicates = true);

// A 32-bit float as the double that prints as its shortest round-trip text
// ("0.1", "3.0"); null for NaN and infinities.
[[nodiscard]] nlohmann::json json_float(float value);

// The member `key` of an object; a null value when it is missing or when
// `value` is no object, so answers of another shape read as empty.
[[nodiscard]] const nlohmann::json& json_member(const nlohmann::json& value, std::string_view key);

}  // namespace tavro_core::base
