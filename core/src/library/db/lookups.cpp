/*
 * Reads and replaces rows identified by kind and key. A get has three good or bad endings to tell
 * apart: an error, an empty optional when there is no row, and a row whose body may itself be
 * absent, which records an earlier lookup that found nothing.
 */
#include "library/db/lookups.h"

#include "library/db/db.h"
#include "library/db/one_row.h"

namespace tavro_core::library {

// Both get and put use these words as the stored kind, so changing one leaves the existing rows
// unfound.
std::string_view lookup_kind_word(LookupKind kind) {
  switch (kind) {
    case LookupKind::Lyrics: return "lyrics";
    case LookupKind::Artist: return "artist";
    case LookupKind::Song: return "song";
  }
  return "song";
}

sql::Result<std::optional<CachedLookup>> lookups_get(LibraryDb& db, LookupKind kind, std::string_view key) {
  TAVRO_TRY(stmt, db.prepare("SELECT source, fetched_at, body FROM lookups WHERE kind = ?1 AND key = ?2"));
  if (auto b = stmt->bind_all(lookup_kind_word(kind), key); !b) return std::unexpected(b.error());
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::optional<CachedLookup>();
  TAVRO_TRY(source, stmt->text(0));
  TAVRO_TRY(at, stmt->i64(1));
  TAVRO_TRY(body, stmt->opt_text(2));
  return std::optional<CachedLookup>(CachedLookup{std::move(*source), *at, std::move(*body)});
}

sql::Status lookups_put(LibraryDb& db, LookupKind kind, std::string_view key, std::string_view source,
                        const std::optional<std::string>& body) {
  // Derived from the body alone, so the two columns agree; an empty string still counts as
  // "found".
  const std::string_view status = body ? "found" : "none";
  return sql::run_one(db,
                      "INSERT INTO lookups (kind, key, source, fetched_at, status, body) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                      "ON CONFLICT (kind, key) DO UPDATE SET source = excluded.source, fetched_at = excluded.fetched_at, "
                      "status = excluded.status, body = excluded.body",
                      lookup_kind_word(kind), key, source, now_secs(), status, body);
}

}  // namespace tavro_core::library
