#pragma once
// The equaliser setting a user chose for a song, and its JSON text: the form
// kept in the database's per-user choices and sent to a server that stores
// them.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::autoeq {

// The engine's equaliser bands, lowest first.
inline constexpr std::size_t EQ_BANDS = 10;

struct EqChoice {
  float preamp_db = 0;
  std::array<float, EQ_BANDS> gains_db{};
  std::optional<std::string> preset;  // the preset the setting came from, if any
  friend bool operator==(const EqChoice&, const EqChoice&) = default;
};

enum class EqChoiceError {
  NotJson,      // the text does not parse as JSON
  NotAnObject,  // it parses, but not as an object
  Missing,      // preampDb or gainsDb is absent
  BadValue,     // a value of the wrong type, a number that is not a finite 32-bit float, or not exactly 10 gains
};

std::string_view to_string(EqChoiceError error);

// One compact object without white space, members in the order preampDb,
// gainsDb, preset; preset only when there is one. Each number in the shortest
// form that reads back as the same 32-bit float ("3.0", "-1.5", "0.1"); a
// value that is not finite is written as null (and such a text does not read
// back). Bytes of the preset that are not UTF-8 are written as U+FFFD.
std::string write_eq_choice(const EqChoice& choice);

// Reads the text of write_eq_choice: keys in any order, other keys ignored;
// preampDb and exactly ten gainsDb numbers required; a preset that is absent
// or null is none, any other non-string preset is refused.
std::expected<EqChoice, EqChoiceError> read_eq_choice(std::string_view text);

}  // namespace tavro_core::autoeq
