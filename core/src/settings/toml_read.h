#pragma once
// What the loaders of the desktop's small TOML files share. They read the
// same document tree and refusal texts as the server configuration
// ("invalid type: …", "missing field `…`"); what differs is added here:
// floats that take integers, enumerated words, tables whose unknown keys are
// skipped, the one-line reason a notice carries, and the load that never
// fails.

#include "config/document.h"
#include "config/fields.h"
#include "settings/persist.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavro_core::persist {

using config::DocumentError;
using config::Read;
using config::TomlValue;

// A TOML float, or an integer taken as the same float. A float beyond the
// 32-bit range becomes an infinity, which the repairs then deal with.
Read<float> read_f32(const TomlValue& value);
Read<double> read_f64(const TomlValue& value);
Read<std::int64_t> read_i64(const TomlValue& value);

// The word of an enumerated value: a string, or a table with exactly one key,
// the word, whose value is an empty table or an empty array. `type` names the
// enumeration in refusals ("enum Transition"). Also answers where the word
// stood.
Read<std::pair<std::string, config::SourceSpan>> read_word(const TomlValue& value, std::string_view type);

// read_word, then `match(word) -> std::expected<Mode, std::string>`, whose
// refusal ("unknown variant …") points at the word.
template <typename Mode, typename Match>
Read<Mode> read_enum(const TomlValue& value, std::string_view type, Match&& match) {
  auto word = read_word(value, type);
  if (!word) return std::unexpected(std::move(word.error()));
  auto mode = match(word->first);
  if (!mode) return std::unexpected(DocumentError{std::move(mode.error()), {}, word->second});
  return *mode;
}

// Reads a table of a model into `model` (which holds the defaults): a value
// that is not a table is refused with `expected`; each key of `keys` (exact,
// case-sensitive) is handed with its value to
// `read_field(model, index, value) -> std::optional<DocumentError>`; keys the
// model does not know are skipped whatever they hold. Then the first absent
// member of `required` (indexes into `keys`) is refused with "missing field".
// The first refusal ends the reading and carries the key.
template <typename Model, typename ReadField>
Read<Model> read_model(const TomlValue& value, std::string_view expected, std::span<const std::string_view> keys,
                       Model model, ReadField&& read_field, std::span<const std::size_t> required = {}) {
  if (value.kind != TomlValue::Kind::Table) return std::unexpected(config::invalid_type(value, expected));
  std::vector<bool> seen(keys.size());
  for (const auto& entry : value.entries) {
    std::size_t index = 0;
    while (index < keys.size() && keys[index] != entry.key) ++index;
    if (index == keys.size()) continue;
    seen[index] = true;
    if (auto failed = read_field(model, index, entry.value)) {
      return std::unexpected(config::under_key(std::move(*failed), entry.key, entry.value));
    }
  }
  for (const std::size_t index : required) {
    if (!seen[index]) return std::unexpected(config::missing_field(value, keys[index]));
  }
  return model;
}

// A refusal as one line, for a notice's reason: the message, then the key
// path and the position when known ("… in `playback.transition` at line 17,
// column 14").
std::string reason_text(const DocumentError& error);

// Reads and parses a whole file. None when the file does not exist; else the
// document, or the reason it cannot be used (the read error's text, "stream
// did not contain valid UTF-8", or the TOML reader's error).
std::optional<std::expected<TomlValue, std::string>> read_document(const std::filesystem::path& path);

// The load that never fails: a missing file gives `Model{}` and no notice; a
// file that cannot be read, parsed or mapped by
// `deserialize(document) -> std::expected<Model, std::string>` gives
// `Model{}` and is moved aside with that reason. Repairs are the caller's.
template <typename Model, typename Deserialize>
std::pair<Model, std::optional<ResetNotice>> load_model(const std::filesystem::path& path, Deserialize&& deserialize) {
  auto document = read_document(path);
  if (!document) return {Model{}, std::nullopt};
  if (!*document) return {Model{}, move_aside(path, std::move(document->error()))};
  auto model = deserialize(**document);
  if (!model) return {Model{}, move_aside(path, std::move(model.error()))};
  return {std::move(*model), std::nullopt};
}

// Writes a rendered file whole through write_atomically; a file that could
// not be rendered is not written and its error is the result.
std::expected<void, std::error_code> write_rendered(const std::filesystem::path& path,
                                                    std::expected<std::string, std::error_code> text);

}  // namespace tavro_core::persist
