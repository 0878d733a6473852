/*
 * Checks the making of database backups at three levels: a single round called directly, the
 * thread that repeats rounds, and the backup command run as a program of its own. BackupFixture
 * gives each case a folder with a fresh database; a test adds dated files as earlier backups, lets
 * one of the three run, and compares the files left with the log or the output. The tests that
 * start the thread or the program first write a server.toml whose data_dir leads to the fixture's
 * database.
 */
#include "server/backups.h"

#include "library/db/backup.h"
#include "library/db/db.h"
#include "server/threads.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace tavro::server::backups {
namespace {

using tavro_test::LogCapture;
using tavro_test::TempDir;
namespace backup = tavro_core::backup;
namespace library = tavro_core::library;

constexpr std::int64_t kHour = 3600;

struct BackupFixture {
  // Opening the database once creates the file; it is closed again when the constructor ends. A
  // failure is thrown because gtest's ASSERT macros cannot be used in a constructor. No
  // server.toml is written here.
  BackupFixture() {
    config.server.data_dir = tmp / "data";
    config.backup.every_hours = 24;
    config.backup.keep = 7;
    auto db = library::open_db(db_path());
    if (!db) throw std::runtime_error("open_db");
  }
  std::filesystem::path db_path() const { return tmp / "data/library.db"; }
  std::filesystem::path folder() const { return tmp / "data/backups"; }
  std::filesystem::path config_path() const { return tmp / "server.toml"; }
  // A backup file dated `age` seconds ago.
  void old_backup(std::int64_t age) {
    // The age is only in the file's name: the file itself was written just now, and its content is
    // no database.
    tavro_test::write_file(folder() / backup::backup_name(library::now_secs() - age), "old");
  }
  std::size_t backups() const { return backup::list_backups(folder()).size(); }

  TempDir tmp;
  tavro_core::config::ServerConfig config;
};

TEST(Backups, ARoundWritesOnlyWhenTheNewestIsOldEnough) {
  struct Row {
    const char* name;
    std::uint32_t every_hours;
    std::vector<std::int64_t> ages;  // of the backups already there
    std::size_t after;               // backups afterwards
    const char* logged;              // "" for nothing
  };
  // The count afterwards includes the old files, so the hourly row ends with 2 + 1 = 3. There the
  // newest backup decides, not the one five hours old. The extra 5 seconds put an age clearly past
  // its limit. A negative age gives a name two hours ahead of the clock, which counts as not yet
  // old enough.
  const Row rows[] = {
      {"off, however old", 0, {400 * kHour}, 1, ""},
      {"none yet", 24, {}, 1, "(0 older removed)"},
      {"23 hours old", 24, {23 * kHour}, 1, ""},
      {"24 hours old", 24, {24 * kHour + 5}, 2, "(0 older removed)"},
      {"dated in the future", 24, {-2 * kHour}, 1, ""},
      {"hourly", 1, {kHour + 5, 5 * kHour}, 3, "(0 older removed)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BackupFixture f;
    f.config.backup.every_hours = row.every_hours;
    for (const auto age : row.ages) f.old_backup(age);
    LogCapture logs;
    backup_round(f.config, f.config_path(), f.db_path());
    EXPECT_EQ(f.backups(), row.after);
    const auto lines = logs.lines();
    if (*row.logged == '\0') {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // list_backups gives the oldest first, so the file just written is at the back.
      const auto newest = backup::list_backups(f.folder()).back().path;
      EXPECT_EQ(lines[0], "INFO tavro::server::backups: backup: " + newest.string() + " " + row.logged);
    }
  }
}

TEST(Backups, KeepsTheNewestKeepAndSaysHowManyWent) {
  BackupFixture f;
  f.config.backup.keep = 3;
  // The newest is 26 hours old, past the 24 of the fixture, so a round writes a fourth file. With
  // keep = 3 one has to go, the one of 74 hours.
  for (const auto age : {26 * kHour, 50 * kHour, 74 * kHour}) f.old_backup(age);
  const auto oldest = backup::list_backups(f.folder()).front().path;
  LogCapture logs;
  backup_round(f.config, f.config_path(), f.db_path());
  const auto left = backup::list_backups(f.folder());
  ASSERT_EQ(left.size(), 3u);
  EXPECT_NE(left.front().path, oldest);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].ends_with(" (1 older removed)")) << logs.lines()[0];

  // The new file is a real copy of the database.
  auto copy = library::sql::Connection::open_read_only(left.back().path);
  ASSERT_TRUE(copy);
  auto tables = copy->prepare_uncached("SELECT COUNT(*) FROM sqlite_master WHERE name = 'tracks'");
  ASSERT_TRUE(tables);
  ASSERT_TRUE(tables->step().value_or(false));
  EXPECT_EQ(tables->i64(0).value_or(0), 1);
}

TEST(Backups, RefusalsAreLoggedAndWriteNothing) {
  BackupFixture f;
  const auto music = f.tmp / "music";
  std::filesystem::create_directories(music);
  // The backup folder set below lies inside this library's music folder, and that is what the
  // round refuses, before it creates the folder.
  f.config.libraries.push_back({"shared", music, std::nullopt, true});
  f.config.backup.dir = music / "backups";
  LogCapture logs;
  backup_round(f.config, f.config_path(), f.db_path());
  EXPECT_FALSE(std::filesystem::exists(music / "backups"));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("ERROR tavro::server::backups: backups: backup dir ")) << logs.lines()[0];

  // No database: the open fails, and none is made.
  BackupFixture g;
  g.config.server.data_dir = g.tmp / "elsewhere";
  const auto missing = g.tmp / "elsewhere/library.db";
  // Called without the round around it, so the error comes back as a value and is not read from
  // the log.
  const auto done = backup_now(g.config, g.config_path(), missing);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with(missing.string() + ": ")) << done.error();
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(Backups, TheThreadBacksUpAtOnceAndEndsOnItsStopMessage) {
  BackupFixture f;
  tavro_test::write_file(f.config_path(), "[server]\ndata_dir = \"data\"\n[backup]\nevery_hours = 1\n");
  auto live = tavro_core::config::LiveConfig::load(f.config_path());
  ASSERT_TRUE(live);
  // The lambda owns copies of the config and the paths, since it runs on another thread.
  auto thread = BackupThread::start([live = *live, path = f.config_path(), db = f.db_path()](auto stop) {
    backups_thread(live, path, db, std::move(stop), std::chrono::minutes(10));
  });
  ASSERT_TRUE(thread);
  EXPECT_TRUE(tavro_test::wait_until([&] { return f.backups() == 1; }));
  // Waiting out the ten minutes would hang the test.
  stop_backup_thread(*thread);
  // Stopping ends the wait without one more backup on the way out.
  EXPECT_EQ(f.backups(), 1u);
}

TEST(BackupCommand, WritesOneBackupAndNamesWhatItRemoved) {
  BackupFixture f;
  tavro_test::write_file(f.config_path(), "[server]\ndata_dir = \"data\"\n[backup]\nkeep = 1\n");
  // Added oldest first, as list_backups returns them. keep = 1 leaves room for the new file alone,
  // so all three are removed and the output must name them in this order.
  for (const auto age : {3 * kHour, 2 * kHour, kHour}) f.old_backup(age);
  const auto before = backup::list_backups(f.folder());
  const auto run = tavro_test::run_program({"backup", "--config", f.config_path().string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto after = backup::list_backups(f.folder());
  ASSERT_EQ(after.size(), 1u);
  std::string expected = "Backup written: " + after[0].path.string() + "\n";
  for (const auto& old : before) expected += "Older backup removed: " + old.path.string() + "\n";
  EXPECT_EQ(run.out, expected);
}

TEST(BackupCommand, AKilledBackupLeavesNothingBehindTheNextOne) {
  BackupFixture f;
  {
    // Big enough that the copy is still being written when it is killed.
    auto opened = library::open_db(f.db_path());
    ASSERT_TRUE(opened);
    // 160 rows of 1 MiB of random bytes each make a database of over 160 MiB.
    ASSERT_TRUE(opened->db.exec("CREATE TABLE filler (b BLOB);"
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 160) "
                                "INSERT INTO filler SELECT randomblob(1048576) FROM n"));
  }
  tavro_test::write_file(f.config_path(), "[server]\ndata_dir = \"data\"\n[backup]\nkeep = 3\n");
  // Lists unfinished copies, known by the start of their names. With the error code a folder that
  // does not exist yet gives an empty list instead of an exception, which matters as the polling
  // starts before the program has created it.
  const auto work_files = [&] {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(f.folder(), ec)) {
      if (entry.path().filename().string().starts_with(".library-")) out.push_back(entry.path());
    }
    return out;
  };
  {
    tavro_test::Child killed({"backup", "--config", f.config_path().string()});
    const bool writing = tavro_test::wait_until(
        [&] {
          for (const auto& file : work_files()) {
            std::error_code ec;
            if (std::filesystem::file_size(file, ec) > 0) return true;
          }
          return false;
        },
        std::chrono::seconds(30));
    // The child is killed and reaped before the ASSERT, so it does not run on when the wait timed
    // out.
    killed.signal(SIGKILL);
    killed.wait();
    ASSERT_TRUE(writing);
  }
  // How fast the copy goes depends on the machine. If it was complete before the signal came,
  // there is no interrupted backup to look at, and the test is skipped, not failed.
  if (f.backups() != 0) GTEST_SKIP() << "the copy was finished before it could be killed";
  ASSERT_FALSE(work_files().empty());

  // In a later second, so the next backup has a name of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto run = tavro_test::run_program({"backup", "--config", f.config_path().string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(f.backups(), 1u);
  // Both the killed run's file and the second run's own work file have to be gone.
  EXPECT_EQ(work_files(), std::vector<std::filesystem::path>{});
}

TEST(BackupCommand, NeverMakesADatabaseAndReportsConfigErrors) {
  TempDir tmp;
  tavro_test::write_file(tmp / "server.toml", "[server]\ndata_dir = \"data\"\n");
  auto run = tavro_test::run_program({"backup", "--config", (tmp / "server.toml").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "tavro backup: " + (tmp / "data/library.db").string() +
                         ": no database yet (start the server once first)\n");
  // Not even the data folder is made when the database is missing.
  EXPECT_FALSE(std::filesystem::exists(tmp / "data"));

  // A config that cannot be read ends with the same status 1, but the message names the config
  // file and not the database.
  run = tavro_test::run_program({"backup", "--config", (tmp / "none.toml").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "tavro backup: cannot read config " + (tmp / "none.toml").string() + ": No such file or directory\n");
}

}  // namespace
}  // namespace tavro::server::backups
