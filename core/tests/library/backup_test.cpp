/*
 * Exercises database backups from the file name up to the choice of folder. A backup's name
 * carries its UTC time and, from the second one in the same second, a number; listing and pruning
 * rely on those names alone. Making a backup goes through a hidden work file and must never
 * replace what is already there, even with two writers at once. A longer test deletes, restarts
 * and restores to show that ids are not given out twice. The last test covers where backups may be
 * kept in relation to the music folders.
 */
#include "library/db/backup.h"

#include "library/db/db.h"
#include "library/db/libraries.h"
#include "library/scan/scan.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <thread>


namespace tavro_core::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMay6 = 1714979289;  // 2024-05-06 07:08:09 UTC

TEST(BackupNames, FromTime) {
  // Times are UTC and may lie before 1970: -1 is the last second of 1969. Years are padded to four
  // digits, as in 0001, but grow to five from the year 10000 on.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "library-19700101-000000.db"},
      {kMay6, "library-20240506-070809.db"},
      {-1, "library-19691231-235959.db"},
      {951782400, "library-20000229-000000.db"},
      {253402300799, "library-99991231-235959.db"},
      {253402300800, "library-100000101-000000.db"},
      {-62135596800, "library-00010101-000000.db"},
  };
  for (const auto& [time, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(backup_name(time), name);
  }
  // Later backups of the same second.
  EXPECT_EQ(backup_name(kMay6, 1), "library-20240506-070809.db");
  EXPECT_EQ(backup_name(kMay6, 2), "library-20240506-070809-2.db");
  EXPECT_EQ(backup_name(kMay6, 12), "library-20240506-070809-12.db");
}

TEST(BackupNames, Parsing) {
  // Parsing accepts just the names that backup_name would write, so each backup has a single
  // spelling: -1 and -02 are refused. The date must exist in the calendar. In 2024056-0708090 the
  // length is right but the dash is one place off. The suffix does not change the time returned.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"library-20240506-070809.db", kMay6},
      {"library-19700101-000000.db", 0},
      {"library-20000229-000000.db", 951782400},
      {"library-20230230-000000.db", std::nullopt},  // no 30th of February
      {"library-19000229-000000.db", std::nullopt},  // 1900 was no leap year
      {"library-20240506-250000.db", std::nullopt},
      {"library-20240506-070860.db", std::nullopt},
      {"library-2024056-0708090.db", std::nullopt},
      {"library-20240506-070809.db.part", std::nullopt},
      {".library-20240506-070809.db.part", std::nullopt},
      {"Library-20240506-070809.db", std::nullopt},
      {"library-20240506-07080x.db", std::nullopt},
      {"library-20240506070809.db", std::nullopt},
      {"library-.db", std::nullopt},
      {"library-", std::nullopt},
      {"library-20240506-070809-2.db", kMay6},
      {"library-20240506-070809-17.db", kMay6},
      {"library-20240506-070809-1.db", std::nullopt},   // the first has no number
      {"library-20240506-070809-02.db", std::nullopt},
      {"library-20240506-070809-.db", std::nullopt},
      {"library-20240506-070809-2x.db", std::nullopt},
      {"library-20240506-070809-2.db.part", std::nullopt},
  };
  for (const auto& [name, time] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_backup_name(name), time);
  }
}

// The tests count on write_file to make missing parent folders; the prune test, for one, writes
// its first file into a folder that does not exist yet.
void touch(const fs::path& p, std::string_view content = "x") { tavro_test::write_file(p, content); }

TEST(BackupFolder, PruneKeepsTheNewestAndAtLeastOne) {
  tavro_test::TempDir tmp;
  const auto folder = tmp / "backups";
  // Seven daily backups, written newest first so that the order of creation cannot pass for the
  // order by time.
  for (int day = 6; day >= 0; --day) touch(folder / backup_name(kMay6 + day * kDay));
  // Nothing but exact backup names that are plain files counts.
  fs::create_directories(folder / backup_name(kMay6 - 10 * kDay));
  fs::create_symlink(folder / backup_name(kMay6), folder / backup_name(kMay6 - 9 * kDay));
  // Together with the directory and the link above there are five entries that must be neither
  // listed nor deleted, though four of them resemble backup names.
  touch(folder / ("." + backup_name(kMay6 - 8 * kDay) + ".part"));
  touch(folder / "library-20240101-000000.db.old");
  touch(folder / "notes.txt");

  auto listed = list_backups(folder);
  ASSERT_EQ(listed.size(), 7u);
  // The list runs from oldest to newest. The number is left out here, which is the same as 1.
  EXPECT_EQ(listed.front(), (BackupFile{folder / backup_name(kMay6), kMay6}));
  EXPECT_EQ(newest_backup_time(folder), kMay6 + 6 * kDay);

  // The argument is how many to keep: 7 less 3 leaves 4 to delete, days 0 to 3, reported oldest
  // first.
  auto pruned = prune(folder, 3);
  ASSERT_TRUE(pruned.has_value()) << to_string(pruned.error());
  std::vector<fs::path> expected;
  for (int day = 0; day < 4; ++day) expected.push_back(folder / backup_name(kMay6 + day * kDay));
  EXPECT_EQ(*pruned, expected);
  EXPECT_EQ(list_backups(folder).size(), 3u);
  EXPECT_EQ(newest_backup_time(folder), kMay6 + 6 * kDay);

  // Keeping 0 is treated as keeping 1, so two of the remaining three go and the newest stays.
  // Pruning can therefore not empty the folder of backups.
  auto down_to_one = prune(folder, 0);
  ASSERT_TRUE(down_to_one.has_value());
  EXPECT_EQ(down_to_one->size(), 2u);
  ASSERT_EQ(list_backups(folder).size(), 1u);
  EXPECT_EQ(list_backups(folder)[0].time, kMay6 + 6 * kDay);
  // The others are untouched.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 6);

  // A folder that does not exist counts as having no backups, and pruning it is no error.
  EXPECT_EQ(newest_backup_time(tmp / "missing"), std::nullopt);
  EXPECT_EQ(prune(tmp / "missing", 1).value(), std::vector<fs::path>{});
}

// Gives each test a fresh database with a user, a library and two tracks, so that comparing row
// counts in a copy means something.
class MakeBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = library::open_db(tmp_ / "data" / "library.db");
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(opened->db);
    ASSERT_TRUE(db_.exec("INSERT INTO users (name, role, password_hash) VALUES ('ann', 'user', '$argon2id$x');"
                         "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (5, '/m', '/m', 1, 0);"
                         "INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title,"
                         " group_artist) VALUES (5, 'a.flac', 1, 2, 3, 'flac', 1, 'A', 'X'), (5, 'b.flac', 1, 2, 3,"
                         " 'flac', 1, 'B', 'X')")
                    .has_value());
  }

  // Returns the first column of the first row as text. An integer column gives no text and is
  // converted from its number instead. A query that fails or has no row gives "?", and NULL gives
  // -1.
  static std::string answer(library::sql::Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare_uncached(sql);
    if (!stmt || !stmt->step().value_or(false)) return "?";
    if (auto text = stmt->text(0)) return *text;
    return std::to_string(stmt->i64(0).value_or(-1));
  }

  // Declared before db_, so that the connection is destroyed first and the folder after it.
  tavro_test::TempDir tmp_;
  library::LibraryDb db_;
};

TEST_F(MakeBackup, WritesAWholePrivateCopy) {
  // Neither folder level exists yet; make_backup has to create both.
  const auto folder = tmp_ / "deep" / "backups";
  auto made = make_backup(db_, folder, kMay6);
  ASSERT_TRUE(made.has_value()) << to_string(made.error());
  EXPECT_EQ(*made, folder / "library-20240506-070809.db");
  // The copy holds the users' password hashes, so only the owner may read the file (0600) or enter
  // the folder (0700).
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // The work file has the final name with a leading dot and .part added. After a success it must
  // be gone.
  EXPECT_FALSE(fs::exists(folder / ".library-20240506-070809.db.part"));

  // Opened read-only so that the checks cannot change the copy.
  auto copy = library::sql::Connection::open_read_only(*made);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(answer(*copy, "PRAGMA integrity_check"), "ok");
  // The search table tracks_fts is compared too, since a copy without it would still pass the
  // checks of the ordinary tables.
  for (const char* table : {"users", "libraries", "tracks", "tracks_fts"}) {
    SCOPED_TRACE(table);
    const std::string count = std::string("SELECT COUNT(*) FROM ") + table;
    EXPECT_EQ(answer(*copy, count), answer(db_, count));
  }
  // SQLite keeps this number in the file for the application's use, and it must come along with
  // the data.
  EXPECT_EQ(answer(*copy, "PRAGMA user_version"), answer(db_, "PRAGMA user_version"));
  EXPECT_EQ(list_backups(folder), (std::vector<BackupFile>{{*made, kMay6}}));
}

TEST_F(MakeBackup, NeverWritesOverAFileAndTakesTheNextNameOfTheSecond) {
  const auto folder = tmp_ / "backups";
  touch(folder / backup_name(kMay6), "precious");
  // A plain existence check follows the link, finds no target and would take the name as free.
  // Writing there could then create the file the link points to.
  fs::create_symlink(tmp_ / "nowhere", folder / backup_name(kMay6 + 1));  // dangling
  for (const std::int64_t time : {kMay6, kMay6 + 1}) {
    SCOPED_TRACE(time);
    auto made = make_backup(db_, folder, time);
    ASSERT_TRUE(made.has_value()) << to_string(made.error());
    // Number 1 is taken in both seconds, once by a file and once by the link, so both backups get
    // number 2.
    EXPECT_EQ(*made, folder / backup_name(time, 2));
  }
  EXPECT_EQ(tavro_test::read_file(folder / backup_name(kMay6)), "precious");
  EXPECT_FALSE(fs::exists(tmp_ / "nowhere"));

  // Two more in one second: both written, and listing and pruning count
  // every one of them in the order taken.
  auto second = make_backup(db_, folder, kMay6 + 2);
  auto third = make_backup(db_, folder, kMay6 + 2);
  ASSERT_TRUE(second.has_value() && third.has_value());
  EXPECT_EQ(*second, folder / backup_name(kMay6 + 2));
  EXPECT_EQ(*third, folder / backup_name(kMay6 + 2, 2));
  // Entries are ordered by time and then by number. The dangling link of the second kMay6 + 1 is
  // not listed, so that second shows only its number 2.
  EXPECT_EQ(list_backups(folder),
            (std::vector<BackupFile>{{folder / backup_name(kMay6), kMay6, 1},
                                     {folder / backup_name(kMay6, 2), kMay6, 2},
                                     {folder / backup_name(kMay6 + 1, 2), kMay6 + 1, 2},
                                     {*second, kMay6 + 2, 1},
                                     {*third, kMay6 + 2, 2}}));
  // Five are listed and one is kept, the higher number of the latest second, so pruning must
  // compare numbers as well as times.
  auto pruned = prune(folder, 1);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(pruned->size(), 4u);
  EXPECT_EQ(list_backups(folder), (std::vector<BackupFile>{{*third, kMay6 + 2, 2}}));

  // The first name of that second is free again, but a later backup still
  // sorts after the kept one.
  auto fourth = make_backup(db_, folder, kMay6 + 2);
  ASSERT_TRUE(fourth.has_value());
  // Numbering goes on from the highest one still present, 2, and does not fill the gap at 1.
  EXPECT_EQ(*fourth, folder / backup_name(kMay6 + 2, 3));
}

TEST_F(MakeBackup, BackupsAtTheSameTimeBothComplete) {
  const auto folder = tmp_ / "backups";
  // Two writers (the server's thread and `tavro backup`), each with its own
  // connection, in the same second.
  auto other = library::open_db(tmp_ / "data" / "library.db");
  ASSERT_TRUE(other.has_value());
  // Each thread writes only its own result, and both are joined before either is read, so no lock
  // is needed.
  std::expected<fs::path, BackupError> first, second;
  {
    std::thread a([&] { first = make_backup(db_, folder, kMay6); });
    std::thread b([&] { second = make_backup(other->db, folder, kMay6); });
    a.join();
    b.join();
  }
  ASSERT_TRUE(first.has_value()) << to_string(first.error());
  ASSERT_TRUE(second.has_value()) << to_string(second.error());
  // Which writer gets the plain name is left open; only a clash would be wrong.
  EXPECT_NE(*first, *second);
  for (const auto& made : {*first, *second}) {
    auto copy = library::sql::Connection::open_read_only(made);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(answer(*copy, "PRAGMA integrity_check"), "ok");
  }
  EXPECT_EQ(list_backups(folder).size(), 2u);
}

TEST_F(MakeBackup, LeftoverWorkFilesOfInterruptedBackupsGo) {
  const auto folder = tmp_ / "backups";
  // One leftover has the very work name the new backup will use, one belongs to an older day, one
  // is that file's SQLite journal, and one carries a number.
  const std::vector<fs::path> leftovers = {
      folder / ("." + backup_name(kMay6) + ".part"),
      folder / ("." + backup_name(kMay6 - kDay) + ".part"),
      folder / ("." + backup_name(kMay6 - kDay) + ".part-journal"),
      folder / ("." + backup_name(kMay6 - 2 * kDay, 3) + ".part"),
  };
  for (const auto& file : leftovers) touch(file, "half a backup");
  // Not work files of a backup: kept.
  const std::vector<fs::path> others = {folder / "notes.part", folder / ".library-notes.txt",
                                        folder / ("." + backup_name(kMay6) + ".part.keep")};
  for (const auto& file : others) touch(file, "mine");
  // Even under an exact work-file name a directory is left alone.
  fs::create_directory(folder / ".library-20240101-000000.db.part");

  auto made = make_backup(db_, folder, kMay6);
  ASSERT_TRUE(made.has_value()) << to_string(made.error());
  // The leftover under the same work name must not push the new backup to number 2, since only
  // finished names count as taken.
  EXPECT_EQ(*made, folder / backup_name(kMay6));
  for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : others) EXPECT_EQ(tavro_test::read_file(file), "mine") << file;
  EXPECT_TRUE(fs::is_directory(folder / ".library-20240101-000000.db.part"));
}

TEST_F(MakeBackup, FolderThatCannotBeMade) {
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // the permissions are.
  touch(tmp_ / "file");
  auto made = make_backup(db_, tmp_ / "file" / "backups", kMay6);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, BackupErrorKind::Io);
  // The message starts with the folder that was asked for, so a user can see which path failed.
  EXPECT_TRUE(to_string(made.error()).starts_with((tmp_ / "file" / "backups").string() + ": "))
      << to_string(made.error());
}

// Clients keep song and playlist ids (queues, offline copies): an id whose
// item was deleted is never given to another one, across restarts and after
// a backup is put back in place of the database.
TEST(Ids, DeletedNewestTrackAndPlaylistIdsAreNeverGivenAgain) {
  tavro_test::TempDir tmp;
  const auto path = tmp / "data" / "library.db";
  const auto music = tmp / "music";
  std::optional<library::LibraryDb> db;
  std::int64_t library_id = 0;
  // Acts as a restart: the old connection is closed before the file is opened again, and the
  // library id is fetched anew. The ASSERT macros return only from the lambda, and they need it to
  // return void.
  const auto open = [&] {
    db.reset();
    auto opened = library::open_db(path);
    ASSERT_TRUE(opened.has_value());
    db.emplace(std::move(opened->db));
    auto libraries = library::sync_local_libraries(*db, library::UserId::LOCAL, std::vector<fs::path>{music});
    ASSERT_TRUE(libraries.has_value() && libraries->size() == 1);
    library_id = (*libraries)[0].id;
  };
  const auto scan = [&] {
    const std::atomic<bool> stop{false};
    library::scan::ScanReport report;
    ASSERT_TRUE(library::scan::scan_library(*db, library_id, music, stop, report, {}).has_value());
  };
  // Uses EXPECT and not ASSERT because it returns a value. If the row is missing the check fails
  // and names the path.
  const auto id_of = [&](const std::string& rel) -> std::int64_t {
    auto stmt = db->prepare_uncached("SELECT id FROM tracks WHERE rel_path = ?1");
    EXPECT_TRUE(stmt && stmt->bind(1, rel) && stmt->step().value_or(false)) << rel;
    return stmt->i64(0).value_or(-1);
  };
  const auto new_playlist = [&] { return db->create_playlist(library::UserId::LOCAL, "p", {}).value(); };

  open();
  touch(music / "a.mp3");
  touch(music / "b.mp3");
  scan();
  // The order in which the scan adds the two files is not assumed, so the larger id is taken as
  // the newest.
  auto newest_track = std::max(id_of("a.mp3"), id_of("b.mp3"));
  // Two playlists are made, so one remains after the newest is deleted. By default SQLite picks
  // the highest existing rowid plus one, which would hand the deleted id out again.
  new_playlist();
  auto newest_playlist = new_playlist();

  enum class Then { Nothing, Restart, Restore };
  // The rounds run on the same library one after another, each starting from the ids the previous
  // one gave out.
  for (const Then then : {Then::Nothing, Then::Restart, Then::Restore}) {
    SCOPED_TRACE(static_cast<int>(then));
    // The newest of each goes.
    ASSERT_TRUE(db->exec("DELETE FROM tracks WHERE id = " + std::to_string(newest_track)).has_value());
    ASSERT_TRUE(db->delete_playlist(library::UserId::LOCAL, newest_playlist).value());
    // The files go too, or the next scan would find the deleted track's file and add it again.
    for (const auto& entry : fs::directory_iterator(music)) fs::remove(entry.path());
    if (then == Then::Restart) open();
    if (then == Then::Restore) {
      // The backup is taken after the deletions, so the highest ids are no longer in any row of
      // the copy. What remembers them has to be stored in the database and copied with it.
      auto made = make_backup(*db, tmp / "backups", kMay6);
      ASSERT_TRUE(made.has_value());
      // The connection must be closed before its file is replaced. The -wal and -shm files belong
      // to the old database and must not be applied to the restored one; removing one that does
      // not exist is no error.
      db.reset();
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
      fs::copy_file(*made, path);
      fs::remove(*made);
      open();
    }
    // A new name each round (new0, new1, new2) makes the scan add a new row.
    const std::string name = "new" + std::to_string(static_cast<int>(then)) + ".mp3";
    touch(music / name);
    scan();
    const auto track = id_of(name);
    EXPECT_GT(track, newest_track);
    const auto playlist = new_playlist();
    EXPECT_GT(playlist, newest_playlist);
    newest_track = track;
    newest_playlist = playlist;
  }
}

TEST(BackupDir, Rules) {
  tavro_test::TempDir tmp;
  fs::create_directories(tmp / "music" / "rock");
  fs::create_directories(tmp / "MusicBackups");
  // A second way into the music folder, which a comparison of the path text alone would miss.
  fs::create_directory_symlink(tmp / "music", tmp / "into-music");

  config::ServerConfig c;
  c.server.data_dir = tmp / "data";
  // The jazz folder is listed first and never created. The check has to get past it and still find
  // the conflict with main.
  c.libraries = {{"jazz", tmp / "jazz", std::nullopt, true}, {"main", tmp / "music", std::nullopt, true}};
  const auto config_path = tmp / "etc" / "server.toml";
  // Builds the expected message. It shows the folder as it was configured, even when that leads
  // into the library through a link.
  const auto refused = [&](const fs::path& dir) {
    return "backup dir " + dir.string() + " is inside the music library 'main' (" + (tmp / "music").string() +
           "); it must be outside every music folder";
  };

  // The expected value holds either the resolved folder or the exact error text, so one comparison
  // covers both outcomes.
  struct Case {
    const char* name;
    std::optional<fs::path> dir;
    std::expected<fs::path, std::string> expected;
  };
  const Case cases[] = {
      {"default: in the data folder", std::nullopt, tmp / "data" / "backups"},
      {"absolute", tmp / "copies", tmp / "copies"},
      {"relative: from the configuration's folder", fs::path("copies"), tmp / "etc" / "copies"},
      {"a longer name is not inside", tmp / "MusicBackups", tmp / "MusicBackups"},
      {"the library itself", tmp / "music", std::unexpected(refused(tmp / "music"))},
      {"inside the library", tmp / "music" / "rock" / "b", std::unexpected(refused(tmp / "music" / "rock" / "b"))},
      {"into the library through a link", tmp / "into-music" / "b",
       std::unexpected(refused(tmp / "into-music" / "b"))},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Only this setting changes from row to row; the libraries and the data folder stay the same.
    c.backup.dir = row.dir;
    EXPECT_EQ(backup_dir(c, config_path), row.expected);
  }

  c.backup.dir = fs::path("copies");
  // A configuration path without a folder part leaves the relative folder as it is, to be resolved
  // from the working directory.
  EXPECT_EQ(backup_dir(c, "server.toml"), fs::path("copies"));

  // The default folder is checked as well.
  c.backup.dir.reset();
  // With no backup folder set, the default is backups under the data folder, which now lies inside
  // main.
  c.server.data_dir = tmp / "music" / "data";
  EXPECT_EQ(backup_dir(c, config_path), std::unexpected(refused(tmp / "music" / "data" / "backups")));

  // With data_dir unset and both variables gone there is nothing to derive a data folder from. The
  // result is an error that names the setting to fill in, not a guessed location.
  tavro_test::ScopedEnv env;
  env.unset("HOME");
  env.unset("XDG_DATA_HOME");
  c.server.data_dir.reset();
  EXPECT_EQ(backup_dir(c, config_path), std::unexpected(std::string("no data folder (set [server] data_dir)")));
}

}  // namespace
}  // namespace tavro_core::backup
