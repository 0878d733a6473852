/*
 * Turns the current row of a statement into a typed record, and holds two playlist statements of
 * its own. The readers neither step nor finish the statement: the caller steps first and calls a
 * reader only when there is a row. Columns are taken by position, so the order in a SELECT and the
 * numbers here have to change together. A reader leaves at the first column that fails, so no
 * half-filled record gets out. kept_entries is the one function here that runs a caller's
 * statement to its end.
 */
#include "library/db/rows.h"

#include "library/db/ids.h"
#include "library/db/libraries.h"
#include "library/db/paths.h"
#include "library/db/users.h"

#include <sqlite3.h>

#include <algorithm>

namespace tavro_core::library::rows {

Row<std::string> next_text(const sql::Statement& s) { return s.text(0); }

Row<IdText> next_id_text(const sql::Statement& s) {
  TAVRO_TRY(id, s.i64(0));
  TAVRO_TRY(text, s.text(1));
  return IdText{*id, std::move(*text)};
}

Row<TextAndCounts> next_text_and_counts(const sql::Statement& s) {
  TAVRO_TRY(text, s.text(0));
  TAVRO_TRY(first, s.i64(1));
  TAVRO_TRY(second, s.i64(2));
  return TextAndCounts{std::move(*text), *first, *second};
}

// Columns are id, library root, relative path, modification time and size. The root and relative
// path are joined here, so the record carries a full path.
Row<TrackFile> next_track_file(const sql::Statement& s) {
  TAVRO_TRY(id, s.i64(0));
  TAVRO_TRY(root, s.text(1));
  TAVRO_TRY(rel, s.text(2));
  TAVRO_TRY(mtime, s.i64(3));
  TAVRO_TRY(size, s.size(4));
  return TrackFile{*id, join_rel_path(*root, *rel), *mtime, *size};
}

// The group artist is read as required because tracks declares it NOT NULL; the other three names
// may be null and stay empty optionals.
Row<FolderTrack> next_folder_track(const sql::Statement& s) {
  TAVRO_TRY(id, s.i64(0));
  TAVRO_TRY(artist, s.opt_text(1));
  TAVRO_TRY(album, s.opt_text(2));
  TAVRO_TRY(album_artist, s.opt_text(3));
  TAVRO_TRY(group, s.text(4));
  return FolderTrack{*id, std::move(*artist), std::move(*album), std::move(*album_artist), std::move(*group)};
}

Row<StarredTrack> next_favorite(const sql::Statement& s) {
  TAVRO_TRY(id, s.i64(0));
  TAVRO_TRY(key, s.text(1));
  TAVRO_TRY(rel, s.opt_text(2));
  return StarredTrack{*id, std::move(*key), std::move(*rel)};
}

// Size and title are read as required although favorites allows null in both, so the statement has
// to select rows that have them. Artist and duration may be null.
Row<StarCandidate> next_track_candidate(const sql::Statement& s) {
  TAVRO_TRY(id, s.i64(0));
  TAVRO_TRY(user, s.i64(1));
  TAVRO_TRY(size, s.i64(2));
  TAVRO_TRY(title, s.text(3));
  TAVRO_TRY(artist, s.opt_text(4));
  TAVRO_TRY(duration, s.opt_i64(5));
  return StarCandidate{*id, *user, *size, std::move(*title), std::move(*artist), *duration};
}

Row<KeyAndPath> next_favorite_candidate(const sql::Statement& s) {
  TAVRO_TRY(key, s.text(0));
  TAVRO_TRY(rel, s.text(1));
  return KeyAndPath{std::move(*key), std::move(*rel)};
}

Row<std::int64_t> next_playlist(const sql::Statement& s) { return s.i64(0); }

Row<std::filesystem::path> next_remote_row(const sql::Statement& s) {
  TAVRO_TRY(root, s.text(0));
  TAVRO_TRY(rel, s.text(1));
  return join_rel_path(*root, *rel);
}

// Columns are id, server, root and track count.
Row<MirrorLibrary> next_mirror(const sql::Statement& s) {
  TAVRO_TRY(id, s.i64(0));
  TAVRO_TRY(server, s.text(1));
  TAVRO_TRY(root, s.text(2));
  TAVRO_TRY(count, s.i64(3));
  return MirrorLibrary{*id, std::move(*server), std::filesystem::path(*root), *count};
}

Row<StarredItemId> next_starred_item_id(const sql::Statement& s) {
  TAVRO_TRY(id, s.i64(0));
  TAVRO_TRY(kind, s.text(1));
  TAVRO_TRY(name, s.text(2));
  TAVRO_TRY(sub, s.opt_text(3));
  // Every kind but "artist" is treated as an album, so the statement must not return track stars.
  // The sub column is read for both kinds but goes only into the album id.
  std::string item = *kind == "artist" ? ids::artist_id(*name) : ids::album_id(*name, *sub);
  return StarredItemId{*id, std::move(item)};
}

Row<Library> next_library(const sql::Statement& s) {
  TAVRO_TRY(id, s.i64(0));
  TAVRO_TRY(root, s.text(1));
  TAVRO_TRY(owner, s.opt_i64(2));
  TAVRO_TRY(shared, s.boolean(3));
  std::optional<UserId> owner_id;
  // The first star unwraps the result, the second the optional. A null owner stays empty, as the
  // schema requires for a shared library, and does not turn into a user id of 0.
  if (*owner) owner_id = UserId{**owner};
  return Library{*id, std::filesystem::path(*root), owner_id, *shared};
}

Row<users::DeviceKey> next_device_key(const sql::Statement& s) {
  TAVRO_TRY(id, s.i64(0));
  TAVRO_TRY(label, s.text(1));
  TAVRO_TRY(created, s.i64(2));
  TAVRO_TRY(used, s.opt_i64(3));
  return users::DeviceKey{*id, std::move(*label), *created, *used};
}

// There are three outcomes: an error when a column fails, an empty optional for a removed entry,
// and a filled one for an entry that stays.
Row<std::optional<KeyAndPath>> next_kept_entry(const sql::Statement& s, const std::vector<std::int64_t>& removed) {
  TAVRO_TRY(position, s.i64(0));
  TAVRO_TRY(key, s.text(1));
  TAVRO_TRY(rel, s.text(2));
  // The check comes after all three columns are read, so a bad column fails the call even for an
  // entry being removed. The search is linear, and `removed` needs no order.
  if (std::find(removed.begin(), removed.end(), *position) != removed.end()) return std::optional<KeyAndPath>{};
  return std::optional<KeyAndPath>(KeyAndPath{std::move(*key), std::move(*rel)});
}

// With positions 0 to 4 and `removed` holding 1 and 3, the result has the entries of 0, 2 and 4.
// Their old positions are not returned, only their order.
sql::Result<std::vector<KeyAndPath>> kept_entries(sql::Statement& s, const std::vector<std::int64_t>& removed) {
  std::vector<KeyAndPath> out;
  for (;;) {
    TAVRO_TRY(row, s.step());
    if (!*row) break;
    TAVRO_TRY(entry, next_kept_entry(s, removed));
    if (*entry) out.push_back(std::move(**entry));
  }
  return out;
}

}  // namespace tavro_core::library::rows

namespace tavro_core::library {

sql::Result<std::int64_t> create_remote_playlist(sql::Connection& db, std::int64_t user_id, std::string_view name,
                                                 std::int64_t time, std::string_view server,
                                                 std::string_view remote_id) {
  // ?3 appears twice, so one bound time fills both created_at and changed_at and a new playlist
  // starts with the two equal.
  auto stmt = db.prepare_uncached(
      "INSERT INTO playlists (user_id, name, created_at, changed_at, server, remote_id) "
      "VALUES (?1, ?2, ?3, ?3, ?4, ?5) RETURNING id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(user_id, name, time, server, remote_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // A successful insert returns its id as one row, so a missing row is reported as an error and
  // not as an id of 0.
  if (!*row) return std::unexpected(DbError::sqlite(SQLITE_DONE, "query returned no rows"));
  auto id = stmt->i64(0);
  if (!id) return id;
  // Finish the statement so the insert is complete before the id is used.
  if (auto s = stmt->run(); !s) return std::unexpected(s.error());
  return id;
}

sql::Result<std::string> playlist_name(sql::Connection& db, std::int64_t playlist_id) {
  auto stmt = db.prepare_uncached("SELECT name FROM playlists WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, playlist_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // An unknown id is an error here, which keeps it apart from a playlist whose name is empty.
  if (!*row) return std::unexpected(DbError::sqlite(SQLITE_DONE, "query returned no rows"));
  return stmt->text(0);
}

}  // namespace tavro_core::library
