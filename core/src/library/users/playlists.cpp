/*
 * Stores and reads users' playlists as rows of library key and relative path, and turns them back
 * into tracks by joining with the index. Track ids from callers pass through
 * entries_for_track_ids, which keeps what the user can see; creating, editing and setting a list
 * then end in replace_playlist_entries, which deletes the stored rows and writes the list again
 * numbered from 0. Those three open the write transaction first and commit last, so their checks,
 * reads and rewrite belong together. Reading goes through playlist, and the listing and the search
 * for a free name are built on it.
 */
#include "library/users/playlists.h"

#include "base/text.h"
#include "library/db/fold.h"
#include "library/db/rows.h"
#include "library/db/visibility.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace tavro_core::library {

namespace {

// A rewrite of the entries of a playlist that belongs to someone else (or
// to nobody) is refused before anything is written.
sql::Result<bool> owned(LibraryDb& db, UserId user, std::int64_t playlist_id) {
  return db.check_playlist_owner(user, playlist_id);
}

// Runs an UPDATE whose text takes the playlist id as ?1 and the new value as ?2. The text names no
// user, so the caller checks the owner first.
sql::Status run_uncached(LibraryDb& db, const char* text, std::int64_t id, const std::optional<std::string>& value) {
  TAVRO_TRY(stmt, db.prepare_uncached(text));
  if (auto b = stmt->bind_all(id, value); !b) return b;
  return stmt->run();
}

struct Header {
  std::string name;
  std::optional<std::string> comment;
  std::int64_t created_at = 0;
  std::int64_t changed_at = 0;
  std::optional<std::string> server;
};

// Asking for id and user together makes another user's playlist look the same as one that does not
// exist: an empty optional, not an error.
sql::Result<std::optional<Header>> header(LibraryDb& db, UserId user, std::int64_t playlist_id) {
  TAVRO_TRY(stmt, db.prepare("SELECT name, comment, created_at, changed_at, server FROM playlists "
                       "WHERE id = ?1 AND user_id = ?2"));
  if (auto b = stmt->bind_all(playlist_id, user.value); !b) return std::unexpected(b.error());
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::optional<Header>{};
  TAVRO_TRY(name, stmt->text(0));
  TAVRO_TRY(comment, stmt->opt_text(1));
  TAVRO_TRY(created, stmt->i64(2));
  TAVRO_TRY(changed, stmt->i64(3));
  TAVRO_TRY(server, stmt->opt_text(4));
  return std::optional<Header>(Header{std::move(*name), std::move(*comment), *created, *changed, std::move(*server)});
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

}  // namespace

sql::Status LibraryDb::replace_playlist_entries(sql::WriteTxn& txn, std::int64_t playlist_id,
                                                std::span<const KeyAndPath> entries) {
  // The delete, the inserts and the stamp run on the transaction's own connection, so they count
  // only once the caller commits. The owner is not checked here, and the entries must already be
  // in memory, since the old rows go first.
  auto& db = txn.connection();
  {
    TAVRO_TRY(del, db.prepare_uncached("DELETE FROM playlist_entries WHERE playlist_id = ?1"));
    if (auto b = del->bind(1, playlist_id); !b) return b;
    if (auto r = del->run(); !r) return r;
  }
  TAVRO_TRY(insert, db.prepare("INSERT INTO playlist_entries (playlist_id, position, library_key, rel_path) "
                         "VALUES (?1, ?2, ?3, ?4)"));
  // Positions are handed out anew without gaps: rows kept from 0, 1 and 3 are stored as 0, 1 and
  // 2. An empty list leaves a playlist without entries.
  std::int64_t position = 0;
  for (const auto& entry : entries) {
    // One statement serves all the rows, and SQLite refuses new bindings on a statement that was
    // stepped and not reset.
    insert->reset();
    if (auto b = insert->bind_all(playlist_id, position++, entry.library_key, entry.rel_path); !b) return b;
    if (auto r = insert->run(); !r) return r;
  }
  // The stamp is set on any rewrite, even when the new entries equal the old ones.
  TAVRO_TRY(stamp, db.prepare_uncached("UPDATE playlists SET changed_at = ?2 WHERE id = ?1"));
  if (auto b = stamp->bind_all(playlist_id, now_secs()); !b) return b;
  return stamp->run();
}

sql::Result<std::vector<KeyAndPath>> LibraryDb::entries_for_track_ids(UserId user,
                                                                       std::span<const std::int64_t> track_ids) {
  std::vector<KeyAndPath> out;
  // One query per id keeps the caller's order and repeats: visible ids 5, 9, 5 give three entries,
  // the first and last alike. A single IN query would lose both.
  for (const std::int64_t id : track_ids) {
    TAVRO_TRY(stmt, prepare("SELECT l.key, t.rel_path FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE " TAVRO_VISIBLE_TO_USER
                      " AND t.id = ?2"));
    if (auto b = stmt->bind_all(user.value, id); !b) return std::unexpected(b.error());
    TAVRO_TRY(row, stmt->step());
    // An id that is unknown or lies in a library hidden from the user is left out without an
    // error, so the result can be shorter than the input.
    if (!*row) continue;
    TAVRO_TRY(entry, rows::next_favorite_candidate(*stmt));
    out.push_back(std::move(*entry));
  }
  return out;
}

sql::Result<FilesAsTracks> LibraryDb::entries_for_files(UserId user, std::span<const std::filesystem::path> files) {
  FilesAsTracks out;
  for (const auto& file : files) {
    TAVRO_TRY(track, query::track_by_path(*this, user, file));
    // A file without a matching track is counted and the loop goes on: of three files with one
    // unknown, two ids come back and not_found is 1. A database error ends the whole call instead.
    if (*track) {
      out.track_ids.push_back((*track)->id);
    } else {
      ++out.not_found;
    }
  }
  return out;
}

sql::Result<std::int64_t> LibraryDb::create_playlist(UserId user, std::string_view name,
                                                     std::span<const std::int64_t> track_ids) {
  TAVRO_TRY(txn, begin_write());
  // ?3 fills both times, so they start equal; replace_playlist_entries then stamps changed_at once
  // more.
  TAVRO_TRY(stmt, prepare_uncached("INSERT INTO playlists (user_id, name, created_at, changed_at) "
                             "VALUES (?1, ?2, ?3, ?3) RETURNING id"));
  if (auto b = stmt->bind_all(user.value, trimmed(name), now_secs()); !b) return std::unexpected(b.error());
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::unexpected(DbError::sqlite(SQLITE_DONE, "query returned no rows"));
  // The id has to be read while the statement stands on the RETURNING row, before run moves on
  // from it.
  TAVRO_TRY(id, stmt->i64(0));
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  TAVRO_TRY(entries, entries_for_track_ids(user, track_ids));
  if (auto s = replace_playlist_entries(*txn, *id, *entries); !s) return std::unexpected(s.error());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return *id;
}

sql::Result<bool> LibraryDb::update_playlist(UserId user, std::int64_t playlist_id, const PlaylistEdit& edit) {
  TAVRO_TRY(txn, begin_write());
  TAVRO_TRY(mine, owned(*this, user, playlist_id));
  if (!*mine) return false;
  if (edit.name) {
    if (auto s = run_uncached(*this, "UPDATE playlists SET name = ?2 WHERE id = ?1", playlist_id, trimmed(*edit.name));
        !s) {
      return std::unexpected(s.error());
    }
  }
  if (edit.comment) {
    // Text that is empty after trimming clears the comment, while an absent edit.comment leaves
    // the old one alone.
    std::optional<std::string> comment = trimmed(*edit.comment);
    if (comment->empty()) comment.reset();
    if (auto s = run_uncached(*this, "UPDATE playlists SET comment = ?2 WHERE id = ?1", playlist_id, comment); !s) {
      return std::unexpected(s.error());
    }
  }

  // Indexes address the visible entries; what is dropped is their stored
  // positions, so invisible entries keep their place.
  TAVRO_TRY(visible, playlist_entries(user, playlist_id));
  std::vector<std::int64_t> dropped;
  for (const std::int64_t index : edit.remove) {
    // With stored positions 0 to 3 and the entry at 1 invisible, the visible list holds 0, 2 and
    // 3, so index 1 drops position 2. Indexes outside the visible list are skipped.
    if (index < 0 || static_cast<std::size_t>(index) >= visible->size()) continue;
    dropped.push_back((*visible)[static_cast<std::size_t>(index)].position);
  }
  std::vector<KeyAndPath> kept;
  {
    // Read without the visibility condition, so that entries the user cannot see are carried over
    // into the rewrite.
    TAVRO_TRY(stored, prepare("SELECT position, library_key, rel_path FROM playlist_entries WHERE playlist_id = ?1 "
                        "ORDER BY position"));
    if (auto b = stored->bind(1, playlist_id); !b) return std::unexpected(b.error());
    TAVRO_TRY(rest, rows::kept_entries(*stored, dropped));
    kept = std::move(*rest);
  }
  TAVRO_TRY(added, entries_for_track_ids(user, edit.add));
  // New tracks go behind the kept entries, hidden ones included. The rewrite below also runs when
  // only the name or comment changed, so changed_at moves then too.
  std::move(added->begin(), added->end(), std::back_inserter(kept));
  if (auto s = replace_playlist_entries(*txn, playlist_id, kept); !s) return std::unexpected(s.error());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return true;
}

sql::Result<bool> LibraryDb::set_playlist_entries(UserId user, std::int64_t playlist_id,
                                                  std::span<const std::int64_t> track_ids) {
  TAVRO_TRY(txn, begin_write());
  TAVRO_TRY(mine, owned(*this, user, playlist_id));
  if (!*mine) return false;
  // The given tracks take the place of the whole stored list, so entries hidden from the user go
  // as well, unlike in update_playlist.
  TAVRO_TRY(entries, entries_for_track_ids(user, track_ids));
  if (auto s = replace_playlist_entries(*txn, playlist_id, *entries); !s) return std::unexpected(s.error());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return true;
}

sql::Result<bool> LibraryDb::delete_playlist(UserId user, std::int64_t playlist_id) {
  // The user in the condition is the ownership check, so a single statement is enough. Another
  // user's id or a missing one deletes no row and gives false.
  TAVRO_TRY(stmt, prepare_uncached("DELETE FROM playlists WHERE id = ?1 AND user_id = ?2"));
  if (auto b = stmt->bind_all(playlist_id, user.value); !b) return std::unexpected(b.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return changes() > 0;
}

sql::Result<bool> LibraryDb::check_playlist_owner(UserId user, std::int64_t playlist_id) {
  TAVRO_TRY(stmt, prepare_uncached("SELECT 1 FROM playlists WHERE id = ?1 AND user_id = ?2"));
  if (auto b = stmt->bind_all(playlist_id, user.value); !b) return std::unexpected(b.error());
  return stmt->step();
}

sql::Result<std::vector<PlaylistTrack>> LibraryDb::playlist_entries(UserId user, std::int64_t playlist_id) {
  // The inner joins hide an entry whose library or track row is gone, while its own row stays
  // stored. The visibility condition takes the user as ?1, which is why the playlist is ?2. Only
  // visibility is tested here; callers settle the ownership before.
  TAVRO_TRY(stmt, prepare("SELECT " TAVRO_TRACK_COLUMNS ", e.position FROM playlist_entries e "
                    "JOIN libraries l ON l.key = e.library_key "
                    "JOIN tracks t ON t.library_id = l.id AND t.rel_path = e.rel_path "
                    "WHERE e.playlist_id = ?2 AND " TAVRO_VISIBLE_TO_USER " ORDER BY e.position"));
  if (auto b = stmt->bind_all(user.value, playlist_id); !b) return std::unexpected(b.error());
  return sql::collect<PlaylistTrack>(*stmt, [](const sql::Statement& s) -> sql::Result<PlaylistTrack> {
    TAVRO_TRY(track, query::map_track(s));
    // The position comes after the track columns 0 to 16, so a change to TAVRO_TRACK_COLUMNS must
    // move this index with it.
    TAVRO_TRY(position, s.i64(17));
    return PlaylistTrack{*position, std::move(*track)};
  });
}

sql::Result<std::optional<PlaylistContents>> LibraryDb::playlist(UserId user, std::int64_t playlist_id) {
  TAVRO_TRY(head, header(*this, user, playlist_id));
  if (!*head) return std::optional<PlaylistContents>{};
  TAVRO_TRY(entries, playlist_entries(user, playlist_id));
  PlaylistContents out;
  out.info.id = playlist_id;
  out.info.name = std::move((*head)->name);
  out.info.comment = std::move((*head)->comment);
  out.info.created_at = (*head)->created_at;
  out.info.changed_at = (*head)->changed_at;
  out.info.server = std::move((*head)->server);
  out.tracks.reserve(entries->size());
  for (auto& entry : *entries) {
    // A track without a duration still counts as a song: durations of 200000 and none give a total
    // of 200000 and a song_count of 2.
    if (entry.track.duration_ms) out.info.total_duration_ms += *entry.track.duration_ms;
    out.tracks.push_back(std::move(entry.track));
  }
  out.info.song_count = static_cast<std::int64_t>(out.tracks.size());
  return std::optional<PlaylistContents>(std::move(out));
}

sql::Result<std::vector<Playlist>> LibraryDb::playlists_of_user(UserId user) {
  TAVRO_TRY(stmt, prepare("SELECT id FROM playlists WHERE user_id = ?1"));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  // The ids are read to the end before playlist runs its own queries on this connection. Each list
  // is then loaded with its tracks, because count and total come from them.
  TAVRO_TRY(ids, sql::collect<std::int64_t>(*stmt, rows::next_playlist));
  struct Keyed {
    std::string key;
    Playlist playlist;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(ids->size());
  for (const std::int64_t id : *ids) {
    TAVRO_TRY(one, playlist(user, id));
    if (!*one) continue;
    // Folded once per playlist rather than in each comparison. The id settles equal keys, which
    // keeps the order the same from call to call.
    std::string key = query::fold_key((*one)->info.name);
    keyed.push_back(Keyed{std::move(key), std::move((*one)->info)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.playlist.id < b.playlist.id;
  });
  std::vector<Playlist> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.playlist));
  return out;
}

sql::Result<std::string> LibraryDb::unique_playlist_name(UserId user, std::string_view name) {
  std::string base = trimmed(name);
  if (base.empty()) base = "Playlist";
  TAVRO_TRY(lists, playlists_of_user(user));
  std::unordered_set<std::string> taken;
  for (const auto& p : *lists) taken.insert(query::fold_key(p.name));
  if (!taken.contains(query::fold_key(base))) return base;
  // With "Mix" and "Mix (2)" taken, n = 2 fails and "Mix (3)" is returned. The comparison is on
  // folded names, and the set is finite, so a free number is found.
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")";
    if (!taken.contains(query::fold_key(candidate))) return candidate;
  }
}


}  // namespace tavro_core::library
