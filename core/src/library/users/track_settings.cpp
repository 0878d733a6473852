/*
 * Reads and writes two tables keyed by user and track: one keeps an equaliser choice as text, the
 * other a lyrics offset in milliseconds. Both inserts take their values from a SELECT that yields
 * a row only while the track exists, and both replace the row already held for that user and
 * track. The functions share nothing but the connection passed in, and a failed prepare, bind or
 * step goes back to the caller as the error.
 */
#include "library/users/track_settings.h"

#include "library/db/rows.h"

#include <algorithm>

namespace tavro_core::library {

sql::Result<std::vector<TrackEqChoice>> eq_choices_of_user(LibraryDb& db, UserId user) {
  TAVRO_TRY(stmt, db.prepare("SELECT track_id, choice FROM eq_choices WHERE user_id = ?1"));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  std::vector<TrackEqChoice> out;
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) break;
    TAVRO_TRY(track, stmt->i64(0));
    TAVRO_TRY(text, stmt->text(1));
    // Damaged or foreign texts are no choice, not a failure of the list.
    auto choice = autoeq::read_eq_choice(*text);
    if (choice) out.push_back(TrackEqChoice{*track, std::move(*choice)});
  }
  return out;
}

sql::Result<std::optional<autoeq::EqChoice>> eq_choice(LibraryDb& db, UserId user, std::int64_t track_id) {
  TAVRO_TRY(stmt, db.prepare("SELECT choice FROM eq_choices WHERE user_id = ?1 AND track_id = ?2"));
  if (auto b = stmt->bind_all(user.value, track_id); !b) return std::unexpected(b.error());
  TAVRO_TRY(row, stmt->step());
  // An empty optional inside a successful result: having no choice is an answer, and only a
  // database failure is an error.
  if (!*row) return std::optional<autoeq::EqChoice>{};
  TAVRO_TRY(text, stmt->text(0));
  auto choice = autoeq::read_eq_choice(*text);
  // Unreadable text gives the same answer as no row, so a caller cannot tell the two apart. The
  // row itself stays in the table.
  if (!choice) return std::optional<autoeq::EqChoice>{};
  return std::optional<autoeq::EqChoice>(std::move(*choice));
}

sql::Status set_eq_choice(LibraryDb& db, UserId user, std::int64_t track_id, const autoeq::EqChoice& choice) {
  TAVRO_TRY(stmt, db.prepare(
                "INSERT INTO eq_choices (user_id, track_id, choice, set_at) SELECT ?1, ?2, ?3, ?4 "
                "WHERE EXISTS (SELECT 1 FROM tracks WHERE id = ?2) "
                "ON CONFLICT (user_id, track_id) DO UPDATE SET choice = excluded.choice, set_at = excluded.set_at"));
  if (auto b = stmt->bind_all(user.value, track_id, autoeq::write_eq_choice(choice), now_secs()); !b) return b;
  return stmt->run();
}

sql::Result<std::uint64_t> clear_eq_choices(LibraryDb& db, UserId user) {
  TAVRO_TRY(stmt, db.prepare("DELETE FROM eq_choices WHERE user_id = ?1"));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  if (auto s = stmt->run(); !s) return std::unexpected(s.error());
  // Read straight after the run, before another statement on this connection can change the count.
  return static_cast<std::uint64_t>(db.changes());
}

sql::Result<std::int64_t> lyrics_offset(LibraryDb& db, UserId user, std::int64_t track_id) {
  TAVRO_TRY(stmt, db.prepare("SELECT offset_ms FROM lyrics_offsets WHERE user_id = ?1 AND track_id = ?2"));
  if (auto b = stmt->bind_all(user.value, track_id); !b) return std::unexpected(b.error());
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::int64_t{0};
  return stmt->i64(0);
}

sql::Status set_lyrics_offset(LibraryDb& db, UserId user, std::int64_t track_id, std::int64_t offset_ms) {
  // No row is ever kept for 0: a missing row means 0.
  if (offset_ms == 0) {
    TAVRO_TRY(stmt, db.prepare("DELETE FROM lyrics_offsets WHERE user_id = ?1 AND track_id = ?2"));
    if (auto b = stmt->bind_all(user.value, track_id); !b) return b;
    return stmt->run();
  }
  // 75000 is stored as 60000 and -75000 as -60000. The limits lie on both sides of 0, so a nonzero
  // offset cannot turn into 0 here and leave a row for it.
  const std::int64_t limited = std::clamp(offset_ms, -MAX_LYRICS_OFFSET_MS, MAX_LYRICS_OFFSET_MS);
  TAVRO_TRY(stmt, db.prepare(
                "INSERT INTO lyrics_offsets (user_id, track_id, offset_ms) SELECT ?1, ?2, ?3 "
                "WHERE EXISTS (SELECT 1 FROM tracks WHERE id = ?2) "
                "ON CONFLICT (user_id, track_id) DO UPDATE SET offset_ms = excluded.offset_ms"));
  // Binds the limited value, not the caller's, so the table keeps to the range even when the row
  // is replaced.
  if (auto b = stmt->bind_all(user.value, track_id, limited); !b) return b;
  return stmt->run();
}


}  // namespace tavro_core::library
