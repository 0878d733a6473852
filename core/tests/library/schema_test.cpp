/*
 * Checks that SQLite library databases of earlier schema versions come through migration with
 * their rows intact, and that the finished schema's constraints, triggers and cascades behave. The
 * migration tests build a file with write_old_file, stop if that failed, then run open_db or
 * migrate on it and query the result. The tests on the Schema fixture start from a new database
 * that open_db has already brought to the newest version. Both groups write plain SQL, so the
 * triggers and keys under test do the work without a scan or a tag reader taking part.
 */
#include "library/db/schema.h"
#include "library/db/track_words.h"

#include "library/db/db.h"
#include "library/query/query.h"
#include "library/query/search.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>

#include <string>

namespace tavro_core::library {
namespace {

using tavro_test::TempDir;

// Reads the first column of the first row as an integer. The query has to give a row: a count
// gives one even when it is 0, but a `SELECT rowid ... MATCH` that finds nothing fails the test
// here instead of passing as 0.
std::int64_t scalar(LibraryDb& db, const std::string& sql) {
  auto stmt = db.prepare_uncached(sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : to_string(stmt.error()));
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row);
  return stmt->i64(0).value();
}

// The assertion is fatal but returns only from this helper, so the caller runs on after a failed
// statement. Use it for SQL that must succeed; tests that expect a refusal call the connection's
// own exec and look at the result.
void exec(LibraryDb& db, const std::string& sql) {
  auto s = db.exec(sql);
  ASSERT_TRUE(s.has_value()) << to_string(s.error());
}

// A file as an older Tavro left it: the first `version` migrations, then
// `rows` (SQL) written without our connection set-up.
void write_old_file(const std::filesystem::path& path, std::size_t version, const std::string& rows) {
  // Opened as a plain connection because open_db would migrate the file to the newest version at
  // once.
  auto conn = sql::Connection::open(path);
  ASSERT_TRUE(conn.has_value());
  LibraryDb raw(std::move(*conn));
  ASSERT_TRUE(register_words(raw).has_value());  // the migrations and triggers of the words call it
  // Entry n takes a file from version n to n + 1, so version 5 runs entries 0 to 4 and leaves
  // entry 5 as the first one still to do.
  for (std::size_t n = 0; n < version; ++n) exec(raw, std::string(MIGRATIONS[n]));
  exec(raw, "PRAGMA user_version = " + std::to_string(version));
  // The rows come last and can use only the tables and columns that exist at `version`.
  if (!rows.empty()) exec(raw, rows);
}

// Gives each test its own empty database at the newest version, so ids and counts in one test owe
// nothing to another.
class Schema : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so the tests can use db_ without
  // checking it.
  void SetUp() override {
    auto opened = open_db(tmp_ / "library.db");
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(opened->db);
  }
  // Declared before db_ so that it is destroyed after it: the connection goes first, then the
  // folder that holds its file.
  TempDir tmp_;
  LibraryDb db_;
};

// The rows are written at version 5 without naming a server. After the open they must still be
// there, with NULL in the server columns, and lyrics_offsets must exist and be empty.
TEST(Migrate, OlderFileGetsOnlyTheMissingStepsAndKeepsItsRows) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  write_old_file(path, 5,
                 "INSERT INTO libraries (key, root, owner_id, shared) VALUES ('/m', '/m', 1, 0);"
                 "INSERT INTO favorites (user_id, kind, name, starred_at) VALUES (1, 'artist', 'ABCD', 10);"
                 "INSERT INTO playlists (user_id, name, created_at, changed_at) VALUES (1, 'p', 1, 1)");
  // A fatal assertion inside write_old_file ends only that function. Without this check the test
  // would go on with a half-built file and report misleading failures.
  if (HasFatalFailure()) return;
  auto opened = open_db(path);
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  EXPECT_FALSE(opened->recovery.has_value());
  LibraryDb& db = opened->db;
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), static_cast<std::int64_t>(kMigrationCount));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM libraries WHERE key = '/m' AND server IS NULL"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM favorites WHERE name = 'ABCD' AND server IS NULL"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM playlists WHERE server IS NULL AND remote_id IS NULL"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM lyrics_offsets"), 0);
}

// A file of the version before the count of browsing writes gets it on
// open, and from then on any connection's write of a track moves it, as a
// play does not.
TEST(Migrate, FileOfTheVersionBeforeGetsTheCountOfBrowsingWrites) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  write_old_file(path, 14,
                 "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (1, '/m', '/m', 1, 0);"
                 "INSERT INTO tracks (id, library_id, rel_path, mtime_ns, size, added_at, format, playable, title, "
                 "artist, group_artist) VALUES (1, 1, 'a.flac', 0, 1, 1, 'flac', 1, 'A', 'Band', 'Band')");
  if (HasFatalFailure()) return;
  auto opened = open_db(path);
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  LibraryDb& db = opened->db;
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), static_cast<std::int64_t>(kMigrationCount));
  // Fatal, because the comparisons below read n from this one row.
  ASSERT_EQ(scalar(db, "SELECT count(*) FROM browse_changes"), 1);
  // Asked once before the other connection writes. If the answer were remembered and not
  // refreshed, the second call below would still say 1 track instead of 2.
  EXPECT_EQ(query::library_stats(db, UserId::LOCAL).value().tracks, 1);

  // Another connection, without our set-up but for the words function
  // the tracks' triggers call.
  auto conn = sql::Connection::open(path);
  ASSERT_TRUE(conn.has_value());
  LibraryDb other(std::move(*conn));
  // SQL functions are registered per connection, so having one on `db` does not help `other`;
  // without it the insert into tracks below would fail in its trigger.
  ASSERT_TRUE(register_words(other).has_value());
  // Only the difference matters, so the test does not depend on where the migration starts the
  // count.
  const auto before = scalar(db, "SELECT n FROM browse_changes");
  exec(other, "INSERT INTO plays VALUES (1, '/m', 'a.flac', 1, 1)");
  EXPECT_EQ(scalar(db, "SELECT n FROM browse_changes"), before);
  exec(other,
       "INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, group_artist) "
       "VALUES (1, 'b.flac', 0, 1, 1, 'flac', 1, 'B', 'Band')");
  // One inserted track moves the count by exactly one, and `db` sees it although `other` made the
  // write.
  EXPECT_EQ(scalar(db, "SELECT n FROM browse_changes"), before + 1);
  EXPECT_EQ(query::library_stats(db, UserId::LOCAL).value().tracks, 2);
}

// The tracks of a file from before the folded words are found by them on open.
TEST(Migrate, FileOfTheVersionBeforeGetsTheFoldedWordsOfItsTracks) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  write_old_file(path, 16,
                 "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (1, '/m', '/m', 1, 0);"
                 "INSERT INTO tracks (id, library_id, rel_path, mtime_ns, size, added_at, format, playable, title, "
                 "artist, group_artist) VALUES (4, 1, 'a.flac', 0, 1, 1, 'flac', 1, 'Große Straße', 'Ærø', 'Ærø')");
  if (HasFatalFailure()) return;
  auto opened = open_db(path);
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  // Folding turns 'Große Straße' into "grosse strasse" and 'Ærø' into "aero". A full-text match
  // needs all three words, so title and artist must both be in the entry, and its rowid must be
  // the track's id, 4.
  EXPECT_EQ(scalar(opened->db, "SELECT rowid FROM tracks_words WHERE tracks_words MATCH 'grosse strasse aero'"), 4);
}

// A file of the previous version keeps its search, and from then on the
// index follows every write of a name but no other write.
TEST(Migrate, FileOfThePreviousVersionKeepsItsSearch) {
  // The version is counted back from kMigrationCount, so this test moves along with each added
  // migration, whereas the tests with a fixed number stay at their step.
  TempDir tmp;
  const auto path = tmp / "library.db";
  // Rows written by the previous version.
  write_old_file(path, kMigrationCount - 1,
                 "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (1, '/m', '/m', 1, 0);"
                 "INSERT INTO tracks (id, library_id, rel_path, mtime_ns, size, added_at, format, playable, title, "
                 "artist, album, group_artist) VALUES (3, 1, 'a.flac', 0, 1, 1, 'flac', 1, 'Fjord Song', 'Ærø', "
                 "'Coast', 'Ærø'), (5, 1, 'b.flac', 0, 1, 1, 'flac', 1, 'Harbour', 'Ærø', 'Coast', 'Ærø')");
  if (HasFatalFailure()) return;
  auto opened = open_db(path);
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  LibraryDb& db = opened->db;
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), static_cast<std::int64_t>(kMigrationCount));
  // Goes through the search that callers use. The ids are sorted because this test is about which
  // tracks are found, not how they are ranked.
  const auto found = [&](const std::string& words) {
    const auto results = query::search(db, UserId::LOCAL, words);
    EXPECT_TRUE(results.has_value());
    std::vector<std::int64_t> ids;
    for (const auto& t : results->tracks) ids.push_back(t.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // Asks tracks_fts directly, so a stale entry shows even if the search would hide it. Over no
  // rows group_concat still gives one row holding NULL, which becomes "" here; the inner ORDER BY
  // is there for a steady "3,5".
  const auto fts = [&](const std::string& match) {
    auto stmt = db.prepare("SELECT group_concat(rowid) FROM (SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH ?1 "
                           "ORDER BY rowid)");
    EXPECT_TRUE(stmt->bind(1, match).has_value());
    EXPECT_TRUE(stmt->step().value());
    return stmt->opt_text(0).value().value_or("");
  };
  EXPECT_EQ(found("fjord"), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(found("aero coast"), (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(fts("coast"), "3,5");

  // Other columns leave the index alone; a name moves it.
  exec(db, "UPDATE tracks SET group_artist = 'Various Artists', rel_path = 'c.flac', mtime_ns = 9 WHERE id = 3");
  EXPECT_EQ(found("fjord"), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(fts("fjord"), "3");
  // The group artist is not among the indexed names, so its new value must not be findable.
  EXPECT_EQ(fts("various"), "");
  exec(db, "UPDATE tracks SET title = 'Calm Water', album = 'Bay' WHERE id = 3");
  EXPECT_EQ(found("fjord"), (std::vector<std::int64_t>{}));
  EXPECT_EQ(found("calm"), (std::vector<std::int64_t>{3}));
  // Both tracks were on 'Coast'. Track 3 moved to 'Bay', so its old album word has to leave the
  // index as well as the new one entering it.
  EXPECT_EQ(fts("coast"), "5");
  EXPECT_EQ(fts("bay"), "3");
  exec(db, "DELETE FROM tracks WHERE id = 5");
  EXPECT_EQ(found("aero"), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(fts("harbour"), "");
  // FTS5 keeps one docsize row for each indexed row. With track 5 deleted, exactly one may remain;
  // a second would be a leftover that no word search above need reveal.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM tracks_fts_docsize"), 1);
}

// Migration 10 is entry 9, the first step a version 9 file needs. It meets an existing loudness
// table and fails, and the file must stay at version 9.
TEST(Migrate, FailingStepRollsBackToThePreviousVersion) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  // Another program's table in the way of migration 10.
  write_old_file(path, 9, "CREATE TABLE loudness (x)");
  if (HasFatalFailure()) return;
  auto conn = sql::Connection::open(path);
  LibraryDb db(std::move(*conn));
  // Called directly, not through open_db, so that the step's own error can be examined.
  auto result = migrate(db);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DbErrorKind::Sqlite);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 9);
  // An open transaction left behind would keep later writes on this connection from being
  // committed on their own.
  EXPECT_FALSE(db.in_transaction());
}

// Every table of the version before ids were kept from reuse, as the last
// release wrote them, with rows that hang on track and playlist ids.
constexpr const char* kVersion15Rows =
    "INSERT INTO users (id, name, role) VALUES (2, 'anna', 'user');"
    "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (1, '/m', '/m', 1, 0), (4, '/s', '/s', NULL, 1);"
    "INSERT INTO user_library_access VALUES (2, 4);"
    "INSERT INTO tracks (id, library_id, rel_path, mtime_ns, size, added_at, format, playable, title, artist, album, "
    "  album_artist, group_artist, artist_sort, album_artist_sort, track_no, disc_no, year, genre, duration_ms) VALUES "
    "  (3, 1, 'a/one.flac', 11, 100, 5, 'flac', 1, 'Fjord Song', 'Band', 'Hits', NULL, 'Band', 'Band, The', NULL, "
    "   1, 1, 1999, 'Rock', 1000),"
    "  (7, 4, 'two.mp3', 12, 200, 6, 'mp3', 0, 'Other', NULL, NULL, 'AA', 'AA', NULL, 'AA', NULL, NULL, NULL, NULL, "
    "   NULL);"
    "INSERT INTO favorites (user_id, kind, name, sub, starred_at, size, title) VALUES (1, 'track', '/m', "
    "  'a/one.flac', 9, 100, 'Fjord Song');"
    "INSERT INTO plays VALUES (1, '/m', 'a/one.flac', 4, 99);"
    "INSERT INTO api_keys (id, user_id, label, key_hash, created_at) VALUES (5, 2, 'phone', 'ab', 1);"
    "INSERT INTO playlists (id, user_id, name, comment, created_at, changed_at, server, remote_id) VALUES "
    "  (2, 1, 'Mix', 'c', 1, 2, NULL, NULL), (6, 2, 'Theirs', NULL, 3, 4, 'far', 'r9');"
    "INSERT INTO playlist_entries VALUES (2, 0, '/m', 'a/one.flac'), (6, 0, '/s', 'two.mp3');"
    "INSERT INTO remote_tracks VALUES (7, 'r-7');"
    "INSERT INTO loudness VALUES (3, 11, 100, -6.5, 0.9, 'measured');"
    "INSERT INTO features VALUES (3, 11, 100, 2, x'0102');"
    "INSERT INTO eq_choices VALUES (1, 3, 'Rock', 8);"
    "INSERT INTO lyrics_offsets VALUES (1, 7, -250);"
    "INSERT INTO lookups VALUES ('artist', 'band', 'web', 1, 'none', NULL);"
    "INSERT INTO remote_outbox (server, action, target, at) VALUES ('far', 'star', 'r-7', 3);";

// Each table's rows as text, in id order, for comparing before and after.
std::string dump(sql::Connection& db, const std::string& table) {
  // Selects every column, so a column added, dropped or moved by a migration shows as a difference
  // just as a changed value does. Ordering by rowid makes two dumps comparable as plain strings.
  auto stmt = db.prepare_uncached("SELECT * FROM " + table + " ORDER BY rowid");
  EXPECT_TRUE(stmt.has_value());
  std::string out;
  while (stmt->step().value()) {
    // The count comes from the statement, so one loop serves tables of any width.
    const int columns = sqlite3_column_count(stmt->handle());
    for (int c = 0; c < columns; ++c) {
      const auto* text = sqlite3_column_text(stmt->handle(), c);
      // SQLite returns a null pointer for NULL. Writing it out as a word keeps a NULL that turned
      // into an empty string from going unnoticed.
      out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      out += '|';
    }
    out += '\n';
  }
  return out;
}

// These are the tables kVersion15Rows fills. A table left out of this list is not compared, so a
// new one in the rows belongs here too.
constexpr const char* kTables[] = {"users",      "libraries", "user_library_access", "tracks",   "favorites",
                                   "plays",      "api_keys",  "playlists",           "playlist_entries",
                                   "remote_tracks", "loudness", "features",          "eq_choices",
                                   "lyrics_offsets", "lookups", "remote_outbox"};

// Dumps each table before and after the open, then deletes the highest ids and inserts again to
// see that they are not handed out twice.
TEST(Migrate, FileOfTheLastReleaseKeepsEveryRowAndIdAndStopsReusingIds) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  write_old_file(path, 15, kVersion15Rows);
  if (HasFatalFailure()) return;
  std::map<std::string, std::string> before;
  {
    // The inner scope ends this connection before open_db migrates the file, so it cannot hold a
    // lock or an old view of the tables.
    auto conn = sql::Connection::open(path);
    ASSERT_TRUE(conn.has_value());
    for (const char* table : kTables) before[table] = dump(*conn, table);
  }

  auto opened = open_db(path);
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  EXPECT_FALSE(opened->recovery.has_value());
  LibraryDb& db = opened->db;
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), static_cast<std::int64_t>(kMigrationCount));
  for (const char* table : kTables) EXPECT_EQ(dump(db, table), before[table]) << table;
  // Enforcement is a setting of the connection, not of the file, and the cascades checked below
  // work only while it is on.
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
  // The check gives one row for each reference that points nowhere, so 0 means that the rows
  // hanging on track and playlist ids still find their parents.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
  // The full-text index still finds the kept rows by their ids.
  EXPECT_EQ(scalar(db, "SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH 'fjord'"), 3);

  // The newest track and playlist go; their ids are not given again.
  exec(db, "DELETE FROM tracks WHERE id = 7");
  exec(db, "DELETE FROM playlists WHERE id = 6");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM remote_tracks"), 0);  // the cascades work again
  exec(db,
       "INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, group_artist) "
       "VALUES (1, 'new.flac', 0, 1, 1, 'flac', 1, 'New', 'Band')");
  // With 7 deleted the highest id left is 3, and a plain SQLite rowid would continue with 4.
  // Getting 8 shows that the highest id ever used is remembered, and that the migration carried it
  // over.
  EXPECT_EQ(db.last_insert_rowid(), 8);
  exec(db, "INSERT INTO playlists (user_id, name, created_at, changed_at) VALUES (1, 'Next', 1, 1)");
  // The same for playlists: 2 is left after 6 is deleted, and the next id is 7, not 3.
  EXPECT_EQ(db.last_insert_rowid(), 7);
  EXPECT_EQ(scalar(db, "SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH 'new'"), 8);
  // 'Other' was the title of the deleted track 7, so its words must have left the index with it.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM tracks_fts WHERE tracks_fts MATCH 'other'"), 0);
}

// A library has either an owner or the shared flag, one and not both. The four cases are the four
// combinations of the two.
TEST_F(Schema, LibraryOwnershipCheck) {
  struct Case {
    const char* name;
    const char* values;
    bool ok;
  };
  const Case cases[] = {
      {"owned", "('/a', '/a', 1, 0)", true},
      {"shared", "('/b', '/b', NULL, 1)", true},
      {"shared with owner", "('/c', '/c', 1, 1)", false},
      {"owned by nobody", "('/d', '/d', NULL, 0)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs on the connection itself because two of the inserts are meant to be refused, which the
    // exec helper would count as a failure.
    auto s = db_.exec(std::string("INSERT INTO libraries (key, root, owner_id, shared) VALUES ") + c.values);
    EXPECT_EQ(s.has_value(), c.ok);
  }
}

TEST_F(Schema, NullAndEmptyServerNameOneStar) {
  exec(db_, "INSERT INTO favorites (user_id, kind, name, sub, starred_at) VALUES (1, 'track', '/m', 'a.flac', 1)");
  // Differs from the first row only in starred_at and in '' for the missing server. SQLite counts
  // NULLs as distinct in a unique index, so this is refused only if the key treats NULL and ''
  // alike.
  auto again = db_.exec(
      "INSERT INTO favorites (user_id, kind, name, sub, starred_at, server) VALUES (1, 'track', '/m', 'a.flac', 2, '')");
  EXPECT_FALSE(again.has_value());
  // A NULL sub and an empty one are the same key too.
  exec(db_, "INSERT INTO favorites (user_id, kind, name, starred_at) VALUES (1, 'album', 'ABCD', 1)");
  EXPECT_FALSE(db_.exec("INSERT INTO favorites (user_id, kind, name, sub, starred_at) VALUES (1, 'album', 'ABCD', '', 1)")
                   .has_value());
}

TEST_F(Schema, FullTextIndexFollowsTracks) {
  exec(db_, "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (1, '/m', '/m', 1, 0)");
  exec(db_,
       "INSERT INTO tracks (id, library_id, rel_path, mtime_ns, size, added_at, format, playable, title, artist, "
       "group_artist) VALUES (7, 1, 'a.flac', 0, 1, 1, 'flac', 1, 'Émotions Fortes', 'Rödelberg', 'Rödelberg')");
  // Binds the match text, so a prefix query such as `emo*` reaches the index unchanged.
  auto hits = [&](const std::string& match) {
    auto stmt = db_.prepare("SELECT count(*) FROM tracks_fts WHERE tracks_fts MATCH ?1");
    EXPECT_TRUE(stmt->bind(1, match).has_value());
    EXPECT_TRUE(stmt->step().value());
    return stmt->i64(0).value();
  };
  // The title begins with 'É' and the query with a plain 'e', so accents are ignored; `FOR*` below
  // does the same for case, and `rodel*` for the artist column.
  EXPECT_EQ(hits("em*"), 1);
  EXPECT_EQ(hits("emo*"), 1);
  EXPECT_EQ(hits("FOR*"), 1);
  EXPECT_EQ(hits("rodel*"), 1);
  EXPECT_EQ(hits("xyz*"), 0);

  exec(db_, "UPDATE tracks SET title = 'Calm Waters' WHERE id = 7");
  // An update has to take out the old title's words too; adding only the new ones would leave this
  // at 1.
  EXPECT_EQ(hits("emo*"), 0);
  EXPECT_EQ(hits("cal*"), 1);

  exec(db_, "DELETE FROM tracks WHERE id = 7");
  EXPECT_EQ(hits("cal*"), 0);
  // The artist was not touched by the update, so this shows that a delete removes the words of
  // every indexed name, not just the last one written.
  EXPECT_EQ(hits("rod*"), 0);
}

// The folded words follow every write of a track's names.
TEST_F(Schema, FoldedWordsFollowTracks) {
  exec(db_, "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (1, '/m', '/m', 1, 0)");
  exec(db_,
       "INSERT INTO tracks (id, library_id, rel_path, mtime_ns, size, added_at, format, playable, title, artist, "
       "album, album_artist, group_artist) VALUES (7, 1, 'a.flac', 0, 1, 1, 'flac', 1, 'Smørrebrød', 'Łódź Œuvre', "
       "'Đakovo', NULL, 'Łódź Œuvre')");
  // The separator would show if a track had more than one entry. With no rows group_concat gives
  // NULL, returned here as "".
  auto words = [&] {
    auto stmt = db_.prepare("SELECT group_concat(words, '|') FROM tracks_words");
    EXPECT_TRUE(stmt->step().value());
    return stmt->opt_text(0).value().value_or("");
  };
  // Title, artist and album follow in that order, folded to plain letters: 'Œuvre' becomes
  // "oeuvre" and 'Đakovo' becomes "dakovo". The NULL album artist adds nothing, and the group
  // artist is not repeated.
  EXPECT_EQ(words(), "smorrebrod lodz oeuvre dakovo");
  exec(db_, "UPDATE tracks SET album = 'Große Fuge', playable = 0 WHERE id = 7");
  // Only the album part changes, although the same statement also writes playable, which is not a
  // name.
  EXPECT_EQ(words(), "smorrebrod lodz oeuvre grosse fuge");
  exec(db_, "UPDATE tracks SET mtime_ns = 5 WHERE id = 7");  // no name written: left alone
  EXPECT_EQ(words(), "smorrebrod lodz oeuvre grosse fuge");
  exec(db_, "DELETE FROM tracks WHERE id = 7");
  EXPECT_EQ(words(), "");
}

// The delete has to travel several steps: from the user to its library, on to the track, and from
// there to the rows that hang on the track's id.
TEST_F(Schema, DeletingAUserTakesItsLibrariesAndTheirMeasurements) {
  exec(db_, "INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user')");
  exec(db_, "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (5, '/ann', '/ann', 2, 0)");
  exec(db_,
       "INSERT INTO tracks (id, library_id, rel_path, mtime_ns, size, added_at, format, playable, title, "
       "group_artist) VALUES (9, 5, 'x.flac', 0, 1, 1, 'flac', 1, 'X', 'A')");
  exec(db_, "INSERT INTO loudness VALUES (9, 0, 1, -3.5, 0.9, 'measured')");
  exec(db_, "INSERT INTO features VALUES (9, 0, 1, 1, x'00')");
  // Belongs to user 1, as does the lyrics offset below, so these rows can go only by way of the
  // track and not because their own user was deleted.
  exec(db_, "INSERT INTO eq_choices VALUES (1, 9, '{}', 1)");
  exec(db_, "INSERT INTO lyrics_offsets VALUES (1, 9, 250)");
  exec(db_, "INSERT INTO plays VALUES (2, '/ann', 'x.flac', 3, 1)");
  exec(db_, "INSERT INTO plays VALUES (1, '/ann', 'x.flac', 1, 1)");
  exec(db_, "INSERT INTO api_keys (user_id, label, key_hash, created_at) VALUES (2, 'phone', 'h', 1)");

  exec(db_, "DELETE FROM users WHERE id = 2");
  for (const char* table : {"libraries", "tracks", "loudness", "features", "eq_choices", "lyrics_offsets", "api_keys"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(scalar(db_, std::string("SELECT count(*) FROM ") + table), 0);
  }
  // Plays name tracks by root and path, so another user's count stays.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM plays"), 1);
}

// Rows tied to a track's id go with it, while plays and playlist entries name it by root and path
// and so outlive the row.
TEST_F(Schema, DeletingATrackKeepsPlaysAndPlaylistEntries) {
  exec(db_, "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (1, '/m', '/m', 1, 0)");
  exec(db_,
       "INSERT INTO tracks (id, library_id, rel_path, mtime_ns, size, added_at, format, playable, title, "
       "group_artist) VALUES (3, 1, 'y.flac', 0, 1, 1, 'flac', 1, 'Y', 'A')");
  exec(db_, "INSERT INTO remote_tracks VALUES (3, 'r-1')");
  exec(db_, "INSERT INTO plays VALUES (1, '/m', 'y.flac', 2, 1)");
  exec(db_, "INSERT INTO playlists (id, user_id, name, created_at, changed_at) VALUES (1, 1, 'p', 1, 1)");
  exec(db_, "INSERT INTO playlist_entries VALUES (1, 0, '/m', 'y.flac')");
  exec(db_, "DELETE FROM tracks WHERE id = 3");
  // Unlike the two counts below, this row refers to id 3 itself, so the cascade must remove it.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM remote_tracks"), 0);
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM plays"), 1);
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM playlist_entries"), 1);
}

}  // namespace
}  // namespace tavro_core::library
