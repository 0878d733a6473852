#pragma once
// Per-user, per-track settings: the equaliser choice a user stored for a
// song and the timing offset given to its lyrics. Each operation is one
// statement on the caller's connection.

#include "library/db/db.h"
#include "settings/eq_choice.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tavro_core::library {

// Offsets are kept within a minute either way.
inline constexpr std::int64_t MAX_LYRICS_OFFSET_MS = 60000;

struct TrackEqChoice {
  std::int64_t track_id = 0;
  autoeq::EqChoice choice;
};

// Every choice of the user, in the database's order. A stored text that does
// not read as a choice is left out without a word.
sql::Result<std::vector<TrackEqChoice>> eq_choices_of_user(LibraryDb& db, UserId user);

// None when there is no row or its text does not read as a choice.
sql::Result<std::optional<autoeq::EqChoice>> eq_choice(LibraryDb& db, UserId user, std::int64_t track_id);

// Stores or replaces the choice with the current time; a track id that names
// no track stores nothing and is no error.
sql::Status set_eq_choice(LibraryDb& db, UserId user, std::int64_t track_id, const autoeq::EqChoice& choice);

// Removes every choice of the user; answers how many rows went.
sql::Result<std::uint64_t> clear_eq_choices(LibraryDb& db, UserId user);

// The stored offset in milliseconds; 0 without a row.
sql::Result<std::int64_t> lyrics_offset(LibraryDb& db, UserId user, std::int64_t track_id);

// 0 removes the row; any other offset is limited to ±MAX_LYRICS_OFFSET_MS and
// stored. A track id that names no track stores nothing and is no error.
sql::Status set_lyrics_offset(LibraryDb& db, UserId user, std::int64_t track_id, std::int64_t offset_ms);

}  // namespace tavro_core::library
