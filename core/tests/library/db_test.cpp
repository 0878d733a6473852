/*
 * Exercises open_db on real files in temporary folders and pins down how each starting state ends:
 * opened in place, replaced by a fresh database after the old file is moved aside, or refused with
 * an error. A test arranges a file with plain writes or a raw SQLite handle, calls open_db, then
 * checks the returned connection, its recovery note and what is left on disk. Raw handles close
 * before open_db runs, except where a test needs a live lock or log. The remaining tests cover the
 * damage verdict that decides about moving aside, the clock helpers and the default path.
 */
#include "library/db/db.h"

#include "library/db/schema.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <random>
#include <set>

namespace tavro_core::library {
namespace {

using tavro_test::TempDir;

// A raw connection for arranging files the way other programs would leave them.
struct Raw {
  sqlite3* db = nullptr;
  // sqlite3_open creates a missing file, so this also serves to start a new one. The check is an
  // EXPECT because gtest's fatal assertions return from the function, which a constructor does not
  // allow.
  explicit Raw(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  }
  ~Raw() { sqlite3_close(db); }
  // Takes several statements separated by semicolons and stops at the first that fails. A failed
  // ASSERT leaves only this function, not the test that called it, so the test goes on after
  // recording the failure.
  void exec(const std::string& sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  }
};

// Reads column 0 of the first row as an integer. The query must yield at least one row; later rows
// are ignored.
std::int64_t scalar(LibraryDb& db, const std::string& sql) {
  auto stmt = db.prepare_uncached(sql);
  EXPECT_TRUE(stmt.has_value());
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row);
  return stmt->i64(0).value();
}

std::set<std::string> names_of(LibraryDb& db, const std::string& type) {
  // The name filter drops SQLite's own entries, such as the sqlite_autoindex_ ones made for UNIQUE
  // constraints, so callers can compare against just the names the schema gives. Virtual tables
  // and their shadow tables have type 'table' too and do come back.
  auto stmt = db.prepare_uncached("SELECT name FROM sqlite_schema WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(stmt->bind(1, type).has_value());
  std::set<std::string> out;
  while (stmt->step().value()) out.insert(stmt->text(0).value());
  return out;
}

TEST(OpenDb, NewFileInMissingFolderReachesNewestSchema) {
  TempDir tmp;
  // Neither a nor b exists yet, so open_db has to create more than one level of folders before
  // SQLite can create the file.
  const auto path = tmp / "a" / "b" / "library.db";
  auto opened = open_db(path);
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  EXPECT_FALSE(opened->recovery.has_value());
  LibraryDb& db = opened->db;

  // user_version counts the migrations applied: SQLite starts a new file at 0, and a fully
  // migrated one holds kMigrationCount. The other tests use the same query to tell that a fresh
  // database was completed.
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), static_cast<std::int64_t>(kMigrationCount));
  const std::set<std::string> tables = {"users",     "libraries",        "user_library_access", "tracks",
                                        "favorites", "plays",            "api_keys",            "playlists",
                                        "playlist_entries", "remote_tracks", "remote_outbox",   "loudness",
                                        "features",  "eq_choices",       "lookups",             "lyrics_offsets",
                                        "browse_changes",    "browse_log"};
  // Full-text shadow tables have names that SQLite derives from their parent table. The set is
  // therefore not compared whole: one loop finds missing tables, the other finds unexpected ones
  // and lets shadow tables through by prefix.
  auto found = names_of(db, "table");
  for (const auto& t : tables) EXPECT_TRUE(found.contains(t)) << t;
  EXPECT_TRUE(found.contains("tracks_fts"));
  EXPECT_TRUE(found.contains("tracks_words"));
  // Nothing but the 18 tables, the two full-text tables and their shadow tables.
  for (const auto& t : found) {
    EXPECT_TRUE(tables.contains(t) || t.starts_with("tracks_fts") || t.starts_with("tracks_words")) << t;
  }

  // Compared as whole sets, so a new index or trigger in the schema must be added here as well,
  // and a dropped one fails the test.
  EXPECT_EQ(names_of(db, "index"),
            (std::set<std::string>{"tracks_album", "tracks_artist", "tracks_added", "favorites_key", "playlists_user",
                                   "remote_outbox_unsent", "playlists_remote"}));
  EXPECT_EQ(names_of(db, "trigger"),
            (std::set<std::string>{"tracks_ai", "tracks_ad", "tracks_au", "tracks_words_ai", "tracks_words_ad",
                                   "tracks_words_au", "browse_tracks_ai", "browse_tracks_au",
                                   "browse_tracks_ad", "browse_libraries_ai", "browse_libraries_au",
                                   "browse_libraries_ad", "browse_access_ai", "browse_access_au", "browse_access_ad"}));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM browse_changes"), 1);

  // The schema itself creates one administrator with id 1 and a NULL password hash. The second
  // step returning false proves there is no other user; later tests count on this row.
  auto users = db.prepare_uncached("SELECT id, name, role, password_hash FROM users");
  ASSERT_TRUE(users->step().value());
  EXPECT_EQ(users->i64(0).value(), 1);
  EXPECT_EQ(users->text(1).value(), "local");
  EXPECT_EQ(users->text(2).value(), "admin");
  EXPECT_TRUE(users->is_null(3));
  EXPECT_FALSE(users->step().value());

  // SQLite keeps foreign_keys per connection and not in the file, so each open has to switch it on
  // again. WAL mode, in contrast, is stored in the file.
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
  auto mode = db.prepare_uncached("PRAGMA journal_mode");
  ASSERT_TRUE(mode->step().value());
  EXPECT_EQ(mode->text(0).value(), "wal");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM temp.lib_scope"), 0);

  // The mask 0777 strips the file type bits that st_mode also carries. The file must be 0600 and
  // the folder directly holding it 0700, so other accounts can neither read nor list it.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(OpenDb, EmptyFileIsANewDatabase) {
  TempDir tmp;
  // SQLite treats a zero-length file as a valid empty database, so this must migrate from version
  // 0 and must not count as damage.
  tavro_test::write_file(tmp / "library.db", "");
  auto opened = open_db(tmp / "library.db");
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->recovery.has_value());
  EXPECT_EQ(scalar(opened->db, "PRAGMA user_version"), static_cast<std::int64_t>(kMigrationCount));
}

TEST(OpenDb, ReopeningCurrentFileRunsNoMigration) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  { ASSERT_TRUE(open_db(path).has_value()); }
  {
    auto opened = open_db(path);
    ASSERT_TRUE(opened.has_value());
    // A rerun of migration 1 would fail on the existing tables or add a user.
    EXPECT_EQ(scalar(opened->db, "SELECT count(*) FROM users"), 1);
    EXPECT_FALSE(opened->recovery.has_value());
  }
}

TEST(OpenDb, RandomBytesAreMovedAsideWithCompanions) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  // The fixed seed gives the same bytes on each run. They do not start with the SQLite header,
  // which is what yields the "not a database" reason checked below.
  std::mt19937 rng(7);
  std::string junk(8192, '\0');
  for (auto& c : junk) c = static_cast<char>(rng());
  tavro_test::write_file(path, junk);
  tavro_test::write_file(tmp / "library.db-wal", "wal");
  tavro_test::write_file(tmp / "library.db-shm", "shm");
  // Readable by anyone, as a copy from elsewhere may be.
  for (const char* name : {"library.db", "library.db-wal", "library.db-shm"}) {
    ASSERT_EQ(::chmod((tmp / name).c_str(), 0644), 0);
  }

  auto opened = open_db(path);
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  ASSERT_TRUE(opened->recovery.has_value());
  EXPECT_EQ(opened->recovery->reason, "library database: file is not a database");
  // SQLite finds a log by appending -wal to the database's name. The companions must therefore
  // become library.db.bad-wal and library.db.bad-shm, not library.db-wal.bad, to stay paired with
  // the moved file.
  EXPECT_EQ(opened->recovery->moved_to, tmp / "library.db.bad");
  EXPECT_EQ(tavro_test::read_file(tmp / "library.db.bad"), junk);
  // The set-aside copy still holds hashes: it and its companions are private.
  for (const char* name : {"library.db.bad", "library.db.bad-wal", "library.db.bad-shm"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    if (::stat((tmp / name).c_str(), &st) != 0) continue;  // SQLite may have consumed a companion
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat bad {};
  ASSERT_EQ(::stat((tmp / "library.db.bad").c_str(), &bad), 0);
  // SQLite consumes (checkpoints and removes) a log it can open; whatever is
  // left of the old companions lies beside the .bad file, never beside the
  // fresh database.
  for (const char* suffix : {"-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    const auto fresh = tmp / (std::string("library.db") + suffix);
    if (std::filesystem::exists(fresh)) {
      // The fresh database may have a log of its own, so existence alone is no failure. suffix + 1
      // skips the dash: for "-wal" it is "wal", the very bytes written to the old companion, and
      // finding those would mean the old file stayed behind.
      EXPECT_NE(tavro_test::read_file(fresh).substr(0, 3), suffix + 1);
    }
  }
  EXPECT_EQ(scalar(opened->db, "PRAGMA user_version"), static_cast<std::int64_t>(kMigrationCount));
}

TEST(OpenDb, SecondDamageKeepsTheFirstSetAsideCopy) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  tavro_test::write_file(tmp / "library.db.bad", "the first damaged file");
  tavro_test::write_file(tmp / "library.db.bad-wal", "its log");
  // Any text without the SQLite header will do as damage; the letter x here and y further down
  // tell the two damaged files apart.
  tavro_test::write_file(path, std::string(4096, 'x'));

  auto opened = open_db(path);
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  ASSERT_TRUE(opened->recovery.has_value());
  // The plain .bad name is taken, so the first numbered one is used. Overwriting it would lose the
  // earlier copy and its log.
  EXPECT_EQ(opened->recovery->moved_to, tmp / "library.db.bad.1");
  EXPECT_EQ(tavro_test::read_file(tmp / "library.db.bad"), "the first damaged file");
  EXPECT_EQ(tavro_test::read_file(tmp / "library.db.bad-wal"), "its log");
  EXPECT_EQ(tavro_test::read_file(tmp / "library.db.bad.1"), std::string(4096, 'x'));
  EXPECT_EQ(scalar(opened->db, "PRAGMA user_version"), static_cast<std::int64_t>(kMigrationCount));

  // However many there are, none is pruned: the oldest may be the one that
  // still holds the user's data.
  for (int n = 2; n <= 11; ++n) tavro_test::write_file(tmp / ("library.db.bad." + std::to_string(n)), "copy");
  opened = std::unexpected(DbError{});  // closes the fresh database before it is damaged too
  tavro_test::write_file(path, std::string(4096, 'y'));
  // A log left from the fresh database could supply valid pages in place of the damaged ones.
  // Removing a file that is already gone is no error here.
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  opened = open_db(path);
  ASSERT_TRUE(opened.has_value() && opened->recovery.has_value());
  EXPECT_EQ(opened->recovery->moved_to, tmp / "library.db.bad.12");
  EXPECT_EQ(tavro_test::read_file(tmp / "library.db.bad"), "the first damaged file");
  EXPECT_EQ(tavro_test::read_file(tmp / "library.db.bad.1"), std::string(4096, 'x'));
}

TEST(OpenDb, FailedMigrationIsDamageMovedAsideWithTheNote) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  {
    // Claims version 5 but has none of the tables migration 6 alters.
    Raw raw(path);
    // Version 5 makes open_db skip the first five migrations and begin with the sixth, which then
    // fails on the missing libraries table.
    raw.exec("CREATE TABLE remote_tracks (x); PRAGMA user_version = 5;");
  }
  auto opened = open_db(path);
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  ASSERT_TRUE(opened->recovery.has_value());
  EXPECT_EQ(opened->recovery->reason, "library database: no such table: libraries");
  EXPECT_EQ(opened->recovery->moved_to, tmp / "library.db.bad");
  {
    // The old file lies aside as it was: the failed step was rolled back.
    auto old = sql::Connection::open_read_only(tmp / "library.db.bad");
    // Opened read-only and wrapped in a plain LibraryDb, so the helpers work on it without open_db
    // migrating or moving it. Version 5 and the single table show that nothing of the failed step
    // was kept.
    ASSERT_TRUE(old.has_value());
    LibraryDb aside(std::move(*old));
    EXPECT_EQ(scalar(aside, "PRAGMA user_version"), 5);
    EXPECT_EQ(names_of(aside, "table"), std::set<std::string>{"remote_tracks"});
  }
  EXPECT_EQ(scalar(opened->db, "PRAGMA user_version"), static_cast<std::int64_t>(kMigrationCount));
  EXPECT_EQ(scalar(opened->db, "SELECT count(*) FROM libraries"), 0);

  // The next start finds a sound file.
  opened = open_db(path);
  // The right-hand side ran while the previous connection was still open; the assignment closed
  // that one only afterwards.
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->recovery.has_value());
}

TEST(OpenDb, AnotherProgramsDatabaseIsRefusedUntouched) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  {
    Raw raw(path);
    raw.exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('mine');");
  }
  // The loose mode is part of what must survive: open_db may tighten permissions only after it has
  // recognised the file as its own.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::string before = tavro_test::read_file(path);
  auto opened = open_db(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, DbErrorKind::Foreign);
  EXPECT_EQ(to_string(opened.error()), "library database " + path.string() +
                                           " holds tables of another program, not a Tavro index; it was left "
                                           "untouched (move it away or choose another file)");
  EXPECT_EQ(tavro_test::read_file(path), before);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "library.db.bad"));
  // Switching to WAL would rewrite the file's header and could create a log, so the refusal has to
  // come before that switch. What marks the file as foreign is tables at user_version 0.
  EXPECT_FALSE(std::filesystem::exists(tmp / "library.db-wal"));
}

TEST(OpenDb, EveryOpenMakesTheFileAndItsCompanionsPrivate) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  { ASSERT_TRUE(open_db(path).has_value()); }
  // Left readable by everyone, as a copy or another tool would leave it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Raw holder(path);  // keeps the log and the index open, as a running server does
  // The insert makes SQLite create the -wal and -shm files, and the handle must stay open because
  // the last connection to close normally removes them.
  holder.exec("PRAGMA journal_mode = WAL; INSERT INTO plays VALUES (1, 'k', 'r', 1, 1);");
  for (const char* suffix : {"-wal", "-shm"}) {
    ASSERT_EQ(::chmod((path.string() + suffix).c_str(), 0644), 0) << suffix;
  }

  auto opened = open_db(path);
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat st {};
    ASSERT_EQ(::stat((path.string() + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The row was committed by the other connection and may still be only in the log, so finding it
  // shows that changing the modes did not cost any data.
  EXPECT_EQ(scalar(opened->db, "SELECT count(*) FROM plays"), 1);
}

// Only what lies in the file moves it aside; a failure of the machine (a
// lock, no right to write, a full disk, a failing device) leaves it be.
TEST(IsDamage, TheFileOrTheMachine) {
  // Extended SQLite codes hold the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, or
  // 2 * 256 + 5, and 5 is SQLITE_BUSY. The table mixes both forms, so the verdict must not depend
  // on which one arrives. SQLITE_ERROR counts as damage because a migration that meets missing
  // tables fails with it.
  struct Case {
    DbError error;
    bool damage;
  };
  const Case cases[] = {
      {DbError::sqlite(SQLITE_CORRUPT, "malformed"), true},
      {DbError::sqlite(SQLITE_NOTADB, "file is not a database"), true},
      {DbError::sqlite(SQLITE_ERROR, "no such table: libraries"), true},
      {DbError::sqlite(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed"), true},
      {DbError::damaged("row 3 missing from index"), true},
      {DbError::sqlite(SQLITE_BUSY, "database is locked"), false},
      {DbError::sqlite(SQLITE_BUSY_SNAPSHOT, "database is locked"), false},
      {DbError::sqlite(SQLITE_LOCKED, "database table is locked"), false},
      {DbError::sqlite(SQLITE_READONLY, "attempt to write a readonly database"), false},
      {DbError::sqlite(SQLITE_READONLY_DIRECTORY, "attempt to write a readonly database"), false},
      {DbError::sqlite(SQLITE_PERM, "access permission denied"), false},
      {DbError::sqlite(SQLITE_CANTOPEN, "unable to open database file"), false},
      {DbError::sqlite(SQLITE_FULL, "database or disk is full"), false},
      {DbError::sqlite(SQLITE_IOERR_WRITE, "disk I/O error"), false},
      {DbError::sqlite(SQLITE_NOMEM, "out of memory"), false},
      {DbError::io("/x", std::make_error_code(std::errc::permission_denied)), false},
      {DbError::newer_schema(17, 16), false},
      {DbError::foreign("/x/library.db"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_damage(c.error), c.damage) << to_string(c.error);
}

TEST(OpenDb, FailedQuickCheckNamesTheProblem) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  {
    // A NOT NULL column holding NULL: the b-trees are sound, the quick check
    // still reports the row.
    Raw raw(path);
    raw.exec("CREATE TABLE t (a); INSERT INTO t VALUES (NULL);");
    // writable_schema is needed because SQLite otherwise rejects writes to sqlite_schema. Only the
    // stored table text changes, not the row, and open_db's new connection then reads the altered
    // text. The file also has a strange table at version 0, yet it ends in recovery: damage is
    // found before the file can be judged foreign.
    raw.exec("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE TABLE t (a NOT NULL)' WHERE name = 't';");
  }
  auto opened = open_db(path);
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  ASSERT_TRUE(opened->recovery.has_value());
  // rfind with position 0 can match only at the start, so this tests for a prefix. The rest is
  // SQLite's own wording, of which only the column name t.a is checked.
  EXPECT_EQ(opened->recovery->reason.rfind("library database is damaged: ", 0), 0u) << opened->recovery->reason;
  EXPECT_NE(opened->recovery->reason.find("t.a"), std::string::npos) << opened->recovery->reason;
  EXPECT_TRUE(std::filesystem::exists(tmp / "library.db.bad"));
}

TEST(OpenDb, NewerSchemaIsLeftByteIdentical) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  {
    Raw raw(path);
    // One above kMigrationCount is the lowest version that must be refused. The unknown table does
    // not turn the verdict into Foreign; the version decides.
    raw.exec("CREATE TABLE future (x); INSERT INTO future VALUES (42); PRAGMA user_version = " +
             std::to_string(kMigrationCount + 1) + ";");
  }
  const std::string before = tavro_test::read_file(path);
  auto opened = open_db(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, DbErrorKind::NewerSchema);
  EXPECT_EQ(to_string(opened.error()),
            "library database was written by a newer Tavro (schema " + std::to_string(kMigrationCount + 1) +
                ", this one knows " + std::to_string(kMigrationCount) + "); it was left untouched");
  EXPECT_EQ(tavro_test::read_file(path), before);
  EXPECT_FALSE(std::filesystem::exists(tmp / "library.db.bad"));
}

TEST(OpenDb, BusyLockIsReportedAndTouchesNothing) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  { ASSERT_TRUE(open_db(path).has_value()); }
  Raw holder(path);
  // In WAL mode BEGIN EXCLUSIVE alone still lets others read. The exclusive locking mode, set
  // before the first access, is what keeps open_db out altogether.
  holder.exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO plays VALUES (1, 'k', 'r', 1, 1);");
  const std::string before = tavro_test::read_file(path);

  auto opened = open_db(path);  // waits out the 5 s busy time-out
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, DbErrorKind::Sqlite);
  // Compares the primary code, so an extended form of busy would pass as well. A lock says nothing
  // about the file's content, hence no .bad copy.
  EXPECT_EQ(opened.error().primary_code(), SQLITE_BUSY);
  EXPECT_FALSE(std::filesystem::exists(tmp / "library.db.bad"));
  EXPECT_EQ(tavro_test::read_file(path), before);
}

TEST(OpenDb, UnwritableFolderIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir tmp;
  std::filesystem::create_directory(tmp / "locked");
  // Read and execute let the owner enter the folder but not create anything in it, so making sub
  // fails.
  std::filesystem::permissions(tmp / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto opened = open_db(tmp / "locked" / "sub" / "library.db");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, DbErrorKind::Io);
  // The message names the folder that could not be made, not the database file below it.
  EXPECT_EQ(to_string(opened.error()).rfind("library database " + (tmp / "locked" / "sub").string() + ": ", 0), 0u);
}

TEST(OpenDb, FolderInTheWayIsAnIoError) {
  TempDir tmp;
  tavro_test::write_file(tmp / "file", "x");
  // A regular file stands where the parent folder should be. It must be reported and left in
  // place, never replaced by a folder.
  auto opened = open_db(tmp / "file" / "library.db");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, DbErrorKind::Io);
  EXPECT_TRUE(std::filesystem::exists(tmp / "file"));
}

TEST(OpenDb, ConnectionsShareRowsButNotScope) {
  TempDir tmp;
  const auto path = tmp / "library.db";
  auto a = open_db(path);
  auto b = open_db(path);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(a->db.exec("INSERT INTO libraries (key, root, owner_id, shared) VALUES ('/m', '/m', 1, 0)").has_value());
  // The temp schema belongs to one connection, so b has its own empty lib_scope, while the
  // libraries row above is committed at once and visible to both.
  ASSERT_TRUE(a->db.exec("INSERT INTO temp.lib_scope VALUES (1)").has_value());
  EXPECT_EQ(scalar(b->db, "SELECT count(*) FROM libraries"), 1);
  EXPECT_EQ(scalar(b->db, "SELECT count(*) FROM temp.lib_scope"), 0);
}

TEST(NowSecs, ClampsBeforeEpoch) {
  using namespace std::chrono;
  // Five seconds before the epoch would be -5 and is raised to 0; times after it pass through
  // unchanged.
  EXPECT_EQ(secs_since_epoch(system_clock::time_point(seconds(-5))), 0);
  EXPECT_EQ(secs_since_epoch(system_clock::time_point(seconds(1714979289))), 1714979289);
  // Only a lower bound, since the real clock moves on.
  EXPECT_GT(now_secs(), 1700000000);
}

TEST(DefaultDbPath, FollowsXdgData) {
  tavro_test::ScopedEnv env;
  env.set("HOME", "/home/someone");
  // HOME is set as well, so the first result shows that XDG_DATA_HOME takes precedence; the second
  // shows the fallback to .local/share under HOME.
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(default_db_path(), std::filesystem::path("/data/tavro/library.db"));
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(default_db_path(), std::filesystem::path("/home/someone/.local/share/tavro/library.db"));
  // With XDG_DATA_HOME still unset, an empty HOME counts as none. The result is no path at all
  // rather than one relative to the working folder.
  env.set("HOME", "");
  EXPECT_EQ(default_db_path(), std::nullopt);
}

}  // namespace
}  // namespace tavro_core::library
