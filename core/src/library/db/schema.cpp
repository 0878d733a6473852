#include "library/db/schema.h"

#include "library/db/db.h"
#include "library/db/sqlite.h"

#include <fmt/format.h>

namespace tavro_core::library {

const std::array<std::string_view, kMigrationCount> MIGRATIONS = {
    // 1: users, libraries, access grants, tracks and their full-text index.
    R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  role TEXT NOT NULL CHECK (role IN ('admin', 'user')),
  password_hash TEXT
);
INSERT INTO users (id, name, role, password_hash) VALUES (1, 'local', 'admin', NULL);
CREATE TABLE libraries (
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  root TEXT NOT NULL,
  owner_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
  shared INTEGER NOT NULL DEFAULT 0,
  CHECK ((shared = 1 AND owner_id IS NULL) OR (shared = 0 AND owner_id IS NOT NULL))
);
CREATE TABLE user_library_access (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, library_id)
);
CREATE TABLE tracks (
  id INTEGER PRIMARY KEY,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  mtime_ns INTEGER NOT NULL,
  size INTEGER NOT NULL,
  added_at INTEGER NOT NULL,
  format TEXT NOT NULL,
  playable INTEGER NOT NULL,
  title TEXT NOT NULL,
  artist TEXT,
  album TEXT,
  album_artist TEXT,
  group_artist TEXT NOT NULL,
  artist_sort TEXT,
  album_artist_sort TEXT,
  track_no INTEGER,
  disc_no INTEGER,
  year INTEGER,
  genre TEXT,
  duration_ms INTEGER,
  UNIQUE (library_id, rel_path)
);
CREATE INDEX tracks_album ON tracks (group_artist, album);
CREATE INDEX tracks_artist ON tracks (artist);
CREATE INDEX tracks_added ON tracks (added_at);
CREATE VIRTUAL TABLE tracks_fts USING fts5(
  title, artist, album, album_artist,
  content = 'tracks', content_rowid = 'id',
  tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3'
);
CREATE TRIGGER tracks_ai AFTER INSERT ON tracks BEGIN
  INSERT INTO tracks_fts (rowid, title, artist, album, album_artist)
  VALUES (new.id, new.title, new.artist, new.album, new.album_artist);
END;
CREATE TRIGGER tracks_ad AFTER DELETE ON tracks BEGIN
  INSERT INTO tracks_fts (tracks_fts, rowid, title, artist, album, album_artist)
  VALUES ('delete', old.id, old.title, old.artist, old.album, old.album_artist);
END;
CREATE TRIGGER tracks_au AFTER UPDATE ON tracks BEGIN
  INSERT INTO tracks_fts (tracks_fts, rowid, title, artist, album, album_artist)
  VALUES ('delete', old.id, old.title, old.artist, old.album, old.album_artist);
  INSERT INTO tracks_fts (rowid, title, artist, album, album_artist)
  VALUES (new.id, new.title, new.artist, new.album, new.album_artist);
END;
)sql",
    // 2: stars.
    R"sql(
CREATE TABLE favorites (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('artist', 'album', 'track')),
  name TEXT NOT NULL,
  sub TEXT,
  starred_at INTEGER NOT NULL,
  size INTEGER,
  title TEXT,
  artist TEXT,
  duration_ms INTEGER
);
CREATE UNIQUE INDEX favorites_key ON favorites (user_id, kind, name, IFNULL(sub, ''));
)sql",
    // 3: play counts.
    R"sql(
CREATE TABLE plays (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  library_key TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  count INTEGER NOT NULL,
  last_played INTEGER NOT NULL,
  PRIMARY KEY (user_id, library_key, rel_path)
);
)sql",
    // 4: device keys.
    R"sql(
CREATE TABLE api_keys (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER
);
)sql",
    // 5: playlists.
    R"sql(
CREATE TABLE playlists (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  comment TEXT,
  created_at INTEGER NOT NULL,
  changed_at INTEGER NOT NULL
);
CREATE TABLE playlist_entries (
  playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  library_key TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  PRIMARY KEY (playlist_id, position)
);
CREATE INDEX playlists_user ON playlists (user_id);
)sql",
    // 6: mirrors of remote servers.
    R"sql(
ALTER TABLE libraries ADD COLUMN server TEXT;
CREATE TABLE remote_tracks (
  track_id INTEGER PRIMARY KEY REFERENCES tracks(id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL
);
)sql",
    // 7: stars of remote items.
    R"sql(
ALTER TABLE favorites ADD COLUMN server TEXT;
DROP INDEX favorites_key;
CREATE UNIQUE INDEX favorites_key ON favorites (user_id, kind, IFNULL(server, ''), name, IFNULL(sub, ''));
)sql",
    // 8: actions waiting for a remote server.
    R"sql(
CREATE TABLE remote_outbox (
  id INTEGER PRIMARY KEY,
  server TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  at INTEGER NOT NULL,
  sent_at INTEGER
);
CREATE INDEX remote_outbox_unsent ON remote_outbox (sent_at, id);
)sql",
    // 9: remote playlists.
    R"sql(
ALTER TABLE playlists ADD COLUMN server TEXT;
ALTER TABLE playlists ADD COLUMN remote_id TEXT;
CREATE INDEX playlists_remote ON playlists (server, remote_id);
)sql",
    // 10: measured loudness.
    R"sql(
CREATE TABLE loudness (
  track_id INTEGER PRIMARY KEY REFERENCES tracks(id) ON DELETE CASCADE,
  mtime_ns INTEGER NOT NULL,
  size INTEGER NOT NULL,
  gain_db REAL,
  peak REAL,
  source TEXT NOT NULL CHECK (source IN ('tag', 'measured', 'failed'))
);
)sql",
    // 11: sound features.
    R"sql(
CREATE TABLE features (
  track_id INTEGER PRIMARY KEY REFERENCES tracks(id) ON DELETE CASCADE,
  mtime_ns INTEGER NOT NULL,
  size INTEGER NOT NULL,
  version INTEGER NOT NULL,
  data BLOB
);
)sql",
    // 12: per-user equaliser choices.
    R"sql(
CREATE TABLE eq_choices (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  choice TEXT NOT NULL,
  set_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, track_id)
);
)sql",
    // 13: cache of web lookups.
    R"sql(
CREATE TABLE lookups (
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  source TEXT NOT NULL,
  fetched_at INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('found', 'none')),
  body TEXT,
  PRIMARY KEY (kind, key)
);
)sql",
    // 14: per-user lyrics offsets.
    R"sql(
CREATE TABLE lyrics_offsets (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  offset_ms INTEGER NOT NULL,
  PRIMARY KEY (user_id, track_id)
);
)sql",
    // 15: a count of the writes to what the kept browsing lists read (track
    // rows, libraries, grants). SQLite moves it inside the writing statement,
    // so every connection sees it with the rows and a rollback takes it back;
    // plays, stars, levels and the rest leave it alone. Every update of a
    // track counts: each writer of tracks sets columns the lists read.
    R"sql(
CREATE TABLE browse_changes (n INTEGER NOT NULL);
INSERT INTO browse_changes (n) VALUES (0);
CREATE TRIGGER browse_tracks_ai AFTER INSERT ON tracks BEGIN UPDATE browse_changes SET n = n + 1; END;
CREATE TRIGGER browse_tracks_au AFTER UPDATE ON tracks BEGIN UPDATE browse_changes SET n = n + 1; END;
CREATE TRIGGER browse_tracks_ad AFTER DELETE ON tracks BEGIN UPDATE browse_changes SET n = n + 1; END;
CREATE TRIGGER browse_libraries_ai AFTER INSERT ON libraries BEGIN UPDATE browse_changes SET n = n + 1; END;
CREATE TRIGGER browse_libraries_au AFTER UPDATE ON libraries BEGIN UPDATE browse_changes SET n = n + 1; END;
CREATE TRIGGER browse_libraries_ad AFTER DELETE ON libraries BEGIN UPDATE browse_changes SET n = n + 1; END;
CREATE TRIGGER browse_access_ai AFTER INSERT ON user_library_access BEGIN UPDATE browse_changes SET n = n + 1; END;
CREATE TRIGGER browse_access_au AFTER UPDATE ON user_library_access BEGIN UPDATE browse_changes SET n = n + 1; END;
CREATE TRIGGER browse_access_ad AFTER DELETE ON user_library_access BEGIN UPDATE browse_changes SET n = n + 1; END;
)sql",
    // 16: track and playlist ids are never handed out twice (clients keep
    // them in queues and offline copies), so both tables become
    // AUTOINCREMENT. Rebuilt with every row and id: what hangs on an id,
    // the full-text index included, stays valid. Runs with foreign keys off,
    // so dropping the old table takes nothing with it.
    R"sql(
CREATE TABLE tracks_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  mtime_ns INTEGER NOT NULL,
  size INTEGER NOT NULL,
  added_at INTEGER NOT NULL,
  format TEXT NOT NULL,
  playable INTEGER NOT NULL,
  title TEXT NOT NULL,
  artist TEXT,
  album TEXT,
  album_artist TEXT,
  group_artist TEXT NOT NULL,
  artist_sort TEXT,
  album_artist_sort TEXT,
  track_no INTEGER,
  disc_no INTEGER,
  year INTEGER,
  genre TEXT,
  duration_ms INTEGER,
  UNIQUE (library_id, rel_path)
);
INSERT INTO tracks_new (id, library_id, rel_path, mtime_ns, size, added_at, format, playable, title, artist, album,
                        album_artist, group_artist, artist_sort, album_artist_sort, track_no, disc_no, year, genre,
                        duration_ms)
  SELECT id, library_id, rel_path, mtime_ns, size, added_at, format, playable, title, artist, album, album_artist,
         group_artist, artist_sort, album_artist_sort, track_no, disc_no, year, genre, duration_ms FROM tracks;
DROP TABLE tracks;
ALTER TABLE tracks_new RENAME TO tracks;
CREATE INDEX tracks_album ON tracks (group_artist, album);
CREATE INDEX tracks_artist ON tracks (artist);
CREATE INDEX tracks_added ON tracks (added_at);
CREATE TRIGGER tracks_ai AFTER INSERT ON tracks BEGIN
  INSERT INTO tracks_fts (rowid, title, artist, album, album_artist)
  VALUES (new.id, new.title, new.artist, new.album, new.album_artist);
END;
CREATE TRIGGER tracks_ad AFTER DELETE ON tracks BEGIN
  INSERT INTO tracks_fts (tracks_fts, rowid, title, artist, album, album_artist)
  VALUES ('delete', old.id, old.title, old.artist, old.album, old.album_artist);
END;
CREATE TRIGGER tracks_au AFTER UPDATE ON tracks BEGIN
  INSERT INTO tracks_fts (tracks_fts, rowid, title, artist, album, album_artist)
  VALUES ('delete', old.id, old.title, old.artist, old.album, old.album_artist);
  INSERT INTO tracks_fts (rowid, title, artist, album, album_artist)
  VALUES (new.id, new.title, new.artist, new.album, new.album_artist);
END;
CREATE TRIGGER browse_tracks_ai AFTER INSERT ON tracks BEGIN UPDATE browse_changes SET n = n + 1; END;
CREATE TRIGGER browse_tracks_au AFTER UPDATE ON tracks BEGIN UPDATE browse_changes SET n = n + 1; END;
CREATE TRIGGER browse_tracks_ad AFTER DELETE ON tracks BEGIN UPDATE browse_changes SET n = n + 1; END;
UPDATE browse_changes SET n = n + 1;
CREATE TABLE playlists_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  comment TEXT,
  created_at INTEGER NOT NULL,
  changed_at INTEGER NOT NULL,
  server TEXT,
  remote_id TEXT
);
INSERT INTO playlists_new (id, user_id, name, comment, created_at, changed_at, server, remote_id)
  SELECT id, user_id, name, comment, created_at, changed_at, server, remote_id FROM playlists;
DROP TABLE playlists;
ALTER TABLE playlists_new RENAME TO playlists;
CREATE INDEX playlists_user ON playlists (user_id);
CREATE INDEX playlists_remote ON playlists (server, remote_id);
)sql",
    // 17: the tracks' names in the program's own fold (tavro_words), beside the
    // index of their spelling, so that the letters the tokenizer keeps (ß,
    // æ, ø, ł …) find tracks as they find artists and albums.
    R"sql(
CREATE VIRTUAL TABLE tracks_words USING fts5(
  words,
  tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3'
);
INSERT INTO tracks_words (rowid, words) SELECT id, tavro_words(title, artist, album, album_artist) FROM tracks;
CREATE TRIGGER tracks_words_ai AFTER INSERT ON tracks BEGIN
  INSERT INTO tracks_words (rowid, words) VALUES (new.id, tavro_words(new.title, new.artist, new.album, new.album_artist));
END;
CREATE TRIGGER tracks_words_ad AFTER DELETE ON tracks BEGIN
  DELETE FROM tracks_words WHERE rowid = old.id;
END;
CREATE TRIGGER tracks_words_au AFTER UPDATE OF id, title, artist, album, album_artist ON tracks BEGIN
  DELETE FROM tracks_words WHERE rowid = old.id;
  INSERT INTO tracks_words (rowid, words) VALUES (new.id, tavro_words(new.title, new.artist, new.album, new.album_artist));
END;
)sql",
    // 18: which track rows the latest counts of browse_changes wrote, so that
    // the kept lists can re-read only those: each count a track write makes
    // is logged under its number with the row's id (none when the id itself
    // changed) and the group artist and album it had. Writes of libraries and grants
    // log nothing, so a gap in the numbers means a full read. Only the last
    // 4,096 are kept: past that a full read is cheaper anyway.
    R"sql(
CREATE TABLE browse_log (n INTEGER PRIMARY KEY, track_id INTEGER, old_group TEXT, old_album TEXT);
DROP TRIGGER browse_tracks_ai;
DROP TRIGGER browse_tracks_au;
DROP TRIGGER browse_tracks_ad;
CREATE TRIGGER browse_tracks_ai AFTER INSERT ON tracks BEGIN
  UPDATE browse_changes SET n = n + 1;
  INSERT INTO browse_log (n, track_id) SELECT n, new.id FROM browse_changes;
  DELETE FROM browse_log WHERE n <= (SELECT n - 4096 FROM browse_changes);
END;
CREATE TRIGGER browse_tracks_au AFTER UPDATE ON tracks BEGIN
  UPDATE browse_changes SET n = n + 1;
  INSERT INTO browse_log (n, track_id, old_group, old_album)
    SELECT n, CASE WHEN old.id = new.id THEN new.id END, old.group_artist, old.album FROM browse_changes;
  DELETE FROM browse_log WHERE n <= (SELECT n - 4096 FROM browse_changes);
END;
CREATE TRIGGER browse_tracks_ad AFTER DELETE ON tracks BEGIN
  UPDATE browse_changes SET n = n + 1;
  INSERT INTO browse_log (n, track_id, old_group, old_album)
    SELECT n, old.id, old.group_artist, old.album FROM browse_changes;
  DELETE FROM browse_log WHERE n <= (SELECT n - 4096 FROM browse_changes);
END;
)sql",
    // 19: the full-text index of names is rewritten only when a name (or the
    // id) changes. Settling a folder's group artists, a move and a new size
    // or time used to take every such row out of the index and put it back,
    // each at the cost of writing out the index's pending terms.
    R"sql(
DROP TRIGGER tracks_au;
CREATE TRIGGER tracks_au AFTER UPDATE OF id, title, artist, album, album_artist ON tracks BEGIN
  INSERT INTO tracks_fts (tracks_fts, rowid, title, artist, album, album_artist)
  VALUES ('delete', old.id, old.title, old.artist, old.album, old.album_artist);
  INSERT INTO tracks_fts (rowid, title, artist, album, album_artist)
  VALUES (new.id, new.title, new.artist, new.album, new.album_artist);
END;
)sql",
};

std::expected<std::int64_t, DbError> schema_version(sql::Connection& conn) {
  auto stmt = conn.prepare_uncached("PRAGMA user_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::int64_t{0};
  return stmt->i64(0);
}

namespace {

// One migration in a transaction that holds the write lock from its start:
// the version is read again inside, so a connection that raced another one
// to the same migration finds it done instead of applying it twice.
std::expected<bool, DbError> apply_next(LibraryDb& db) {
  if (auto s = db.exec("BEGIN IMMEDIATE"); !s) return std::unexpected(s.error());
  const auto known = static_cast<std::int64_t>(kMigrationCount);
  bool applied = false;
  auto step = [&]() -> sql::Status {
    auto version = schema_version(db);
    if (!version) return std::unexpected(version.error());
    if (*version > known) return std::unexpected(DbError::newer_schema(*version, known));
    if (*version < known) {
      if (auto s = db.exec(std::string(MIGRATIONS[static_cast<std::size_t>(*version)])); !s) return s;
      if (auto s = db.exec(fmt::format("PRAGMA user_version = {}", *version + 1)); !s) return s;
      applied = true;
    }
    return db.exec("COMMIT");
  }();
  if (!step) {
    (void)db.exec("ROLLBACK");  // the migration's own error is the one to report
    return std::unexpected(step.error());
  }
  return applied;
}

}  // namespace

std::expected<void, DbError> migrate(LibraryDb& db) {
  auto version = schema_version(db);
  if (!version) return std::unexpected(version.error());
  const auto known = static_cast<std::int64_t>(kMigrationCount);
  if (*version > known) return std::unexpected(DbError::newer_schema(*version, known));
  if (*version == known) return {};

  // Rebuilding a table drops the old one; with foreign keys on, that would
  // delete every row hanging on it. The setting only changes outside a
  // transaction, and the caller's is restored whatever happens.
  bool keys_on = false;
  {
    auto enforced = db.prepare_uncached("PRAGMA foreign_keys");
    if (!enforced) return std::unexpected(enforced.error());
    auto row = enforced->step();
    if (!row) return std::unexpected(row.error());
    keys_on = *row && enforced->i64(0).value_or(0) != 0;
  }
  if (auto s = db.exec("PRAGMA foreign_keys = 0"); !s) return s;

  std::expected<void, DbError> result;
  for (;;) {
    auto applied = apply_next(db);
    if (!applied) {
      result = std::unexpected(applied.error());
      break;
    }
    if (!*applied) break;
  }
  if (keys_on) {
    if (auto s = db.exec("PRAGMA foreign_keys = 1"); !s && result) result = s;
  }
  return result;
}

}  // namespace tavro_core::library
