/*
 * Exercises the background indexer at two levels: its pure decisions (did the libraries change, is
 * a rescan due) as tables, and the running thread against real files, a real database and a config
 * file. The fixture writes the config, opens the database and starts the thread, which is given
 * the database path and not the fixture's connection. Tests then alter files, config or database
 * from outside and wait for log lines, their main sign that a scan ended. Files and config must be
 * in place before the thread starts, because its first scan begins without waiting for an
 * interval.
 */
#include "server/index.h"

#include "library/db/db.h"
#include "library/db/libraries.h"
#include "server/threads.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace tavro::server::index {
namespace {

using tavro_test::LogCapture;
using tavro_test::TempDir;
namespace library = tavro_core::library;
namespace config = tavro_core::config;
using namespace std::chrono_literals;

// Paths are compared by meaning and not by text: "/m/a/" and "/m//a" both equal "/m/a". Order does
// count, so {b, a} against {a, b} is a change although the same libraries are present.
TEST(Indexer, LibrariesChangeByCountOrderIdOwnerSharedOrPath) {
  const config::LibraryConfig a{"a", "/m/a", "anna", false};
  const config::LibraryConfig b{"b", "/m/b", std::nullopt, true};
  struct Row {
    const char* name;
    std::vector<config::LibraryConfig> after;
    bool changed;
  };
  // Takes the library by value, so `a` itself stays as it is and each row differs from `before` in
  // just the one edited field.
  auto with = [](config::LibraryConfig l, auto edit) {
    edit(l);
    return l;
  };
  const Row rows[] = {
      {"same", {a, b}, false},
      {"trailing separator", {with(a, [](auto& l) { l.path = "/m/a/"; }), b}, false},
      {"doubled separator", {with(a, [](auto& l) { l.path = "/m//a"; }), b}, false},
      {"reordered", {b, a}, true},
      {"one more", {a, b, with(a, [](auto& l) { l.id = "c"; })}, true},
      {"one fewer", {a}, true},
      {"new path", {with(a, [](auto& l) { l.path = "/m/other"; }), b}, true},
      {"new owner", {with(a, [](auto& l) { l.owner = "ben"; }), b}, true},
      {"now shared", {with(a, [](auto& l) { l.shared = true; }), b}, true},
      {"renamed", {with(a, [](auto& l) { l.id = "x"; }), b}, true},
  };
  const std::vector<config::LibraryConfig> before{a, b};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(libraries_changed(before, row.after), row.changed);
  }
}

TEST(Indexer, ScansFirstThenOnlyAfterTheRescanInterval) {
  // Read once and passed in, so the boundary rows are exact: 59 minutes ago is not due with an
  // interval of 60, while exactly 60 minutes ago is. An interval of 0 turns rescans off but still
  // lets the first scan happen.
  const auto now = std::chrono::steady_clock::now();
  struct Row {
    const char* name;
    std::optional<std::chrono::steady_clock::time_point> last;
    std::uint32_t minutes;
    bool due;
  };
  const Row rows[] = {
      {"never scanned", std::nullopt, 60, true},
      {"never scanned, rescans off", std::nullopt, 0, true},
      {"rescans off", now - 1000min, 0, false},
      {"59 minutes ago", now - 59min, 60, false},
      {"60 minutes ago", now - 60min, 60, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The last argument is the length of a "minute". Here it is the real one; the fixture below
    // shortens it so that scheduled rescans come within a test's patience.
    EXPECT_EQ(scan_due(row.last, row.minutes, now, 60s), row.due);
  }
}

using tavro_test::make_song;

// A server's configuration file, database and indexer thread, with rounds
// of 20 ms and minutes of one second.
struct IndexFixture {
  IndexFixture() { music = tmp / "music"; }

  // Replaces the whole file. `extra` lands after anna's [[users]] table, so it has to open with a
  // table header of its own; bare keys would become part of her entry.
  void write_config(std::uint32_t rescan_minutes, const std::string& extra) {
    tavro_test::write_file(config_path(), "[server]\ndata_dir = \"data\"\nrescan_minutes = " +
                                              std::to_string(rescan_minutes) +
                                              "\n[[users]]\nname = \"anna\"\nadmin = true\n" + extra);
  }
  // The owner is anna because write_config puts that user in every file. The path goes into a
  // quoted TOML string without escaping, so it must hold no quote or backslash.
  std::string library_entry(const std::string& id, const std::filesystem::path& path) {
    return "[[libraries]]\nid = \"" + id + "\"\npath = \"" + path.string() + "\"\nowner = \"anna\"\n";
  }

  // As serve does before it starts the thread; `before` runs just before it.
  void start(const std::function<void()>& before = {}) {
    // An ASSERT in here only returns from start(), it does not end the calling test; a failed
    // start then shows up in that test's first wait.
    auto loaded = config::LiveConfig::load(config_path());
    ASSERT_TRUE(loaded) << loaded.error().message();
    live = *loaded;
    auto opened = library::open_db(db_path());
    ASSERT_TRUE(opened);
    db = std::move(opened->db);
    // The same snapshot is used to sync the accounts and is handed to the thread, so the thread
    // starts from the configuration the database already reflects.
    const auto synced = live->current();
    ASSERT_TRUE(library::sync_server_accounts(db, *synced));
    // At this point the database is open and synced but no scan can have begun, which lets a test
    // take the write lock ahead of the scan's first write.
    if (before) before();
    // Captures copies of the shared pointers and the path, not `this`, so the thread never touches
    // the fixture's members, `db` included.
    auto thread = StoppableThread::start("tavro-index", [live = live, path = db_path(), synced,
                                                         scanning = scanning](StopFlag stop) {
      run_indexer(live, path, synced, scanning, std::move(stop), Timing{20ms, 1000ms});
    });
    ASSERT_TRUE(thread);
    indexer = std::move(*thread);
  }

  // Title by relative path.
  std::map<std::string, std::string> tracks() {
    // A map makes the comparison independent of row order. Rows are keyed by relative path alone,
    // so size() equals the number of tracks only while no two libraries hold the same relative
    // path. A failed prepare gives an empty map.
    std::map<std::string, std::string> out;
    auto s = db.prepare_uncached("SELECT rel_path, title FROM tracks");
    if (!s) return out;
    while (s->step().value_or(false)) out[s->text(0).value_or("?")] = s->text(1).value_or("?");
    return out;
  }
  std::int64_t users() {
    // A failure gives -1, which no real count can equal. The count includes the "local" account,
    // so a config with only anna yields 2.
    auto s = db.prepare_uncached("SELECT COUNT(*) FROM users");
    return s && s->step().value_or(false) ? s->i64(0).value_or(-1) : -1;
  }

  std::filesystem::path config_path() const { return tmp / "server.toml"; }
  std::filesystem::path db_path() const { return tmp / "data/library.db"; }

  // Declared first because the paths derive from it, and therefore destroyed last, after the
  // database and the thread that use files in it.
  TempDir tmp;
  std::filesystem::path music;
  LogCapture logs;
  std::shared_ptr<config::LiveConfig> live;
  library::LibraryDb db;
  // Shared with the thread, which holds it raised while a scan runs; tests read it to catch a scan
  // in progress or to see that it was lowered again.
  ScanningFlag scanning = std::make_shared<std::atomic<bool>>(false);
  // Declared last so that it is destroyed first, before the log capture, the database and the
  // directory go away.
  StoppableThread indexer;
};

TEST(Indexer, FillsTheIndexAndFollowsTheFilesOnSchedule) {
  IndexFixture f;
  make_song(f.music / "a.flac", "First");
  make_song(f.music / "b.flac", "Second");
  make_song(f.music / "sub/c.flac", "Third");
  // Made now, moved in at once after the first scan, well within the next "minute".
  make_song(f.tmp / "staging/a.flac", "Fresh");
  make_song(f.tmp / "staging/d.flac", "Fourth");
  // Never created, so this library's root cannot be read. The scan must still complete for the
  // other library.
  const auto gone = f.tmp / "unplugged";
  f.write_config(1, f.library_entry("anna", f.music) + f.library_entry("old", gone));
  f.start();

  ASSERT_TRUE(f.logs.wait_for("index: scan done in "));
  EXPECT_EQ(f.tracks(), (std::map<std::string, std::string>{
                            {"a.flac", "First"}, {"b.flac", "Second"}, {"sub/c.flac", "Third"}}));
  const auto lines = f.logs.lines();
  const auto done = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("index: scan done in ") != std::string::npos; });
  ASSERT_NE(done, lines.end());
  EXPECT_TRUE(done->starts_with("INFO tavro::server::index: index: scan done in ")) << *done;
  // The 3 added are a, b and sub/c from the readable library; the unreadable one contributes to
  // none of the counts and is reported in a warning after the summary.
  EXPECT_TRUE(done->ends_with(" s: 3 added, 0 updated, 0 removed, 0 unchanged")) << *done;
  ASSERT_NE(done + 1, lines.end());
  EXPECT_EQ(*(done + 1), "WARN tavro::server::index: index: could not read " + gone.string() +
                             " (left as it was in the index)");
  EXPECT_FALSE(f.scanning->load());

  // Same size, new time and title; one added, one removed.
  const auto was = std::filesystem::last_write_time(f.music / "a.flac");
  // "First" and "Fresh" have the same length, which keeps the file sizes equal. The modification
  // time is then the only sign of the change in size and time, so this precondition is checked
  // before relying on it.
  ASSERT_EQ(std::filesystem::file_size(f.tmp / "staging/a.flac"), std::filesystem::file_size(f.music / "a.flac"));
  std::filesystem::rename(f.tmp / "staging/a.flac", f.music / "a.flac");
  // The moved file brings its own time along, which could be close to the old one; setting it five
  // seconds later makes the difference certain.
  std::filesystem::last_write_time(f.music / "a.flac", was + std::chrono::seconds(5));
  std::filesystem::remove(f.music / "b.flac");
  std::filesystem::rename(f.tmp / "staging/d.flac", f.music / "d.flac");
  // One file per count: d added, a updated, b removed, sub/c unchanged. All the edits have to fall
  // between the same two scans for them to appear in a single line.
  ASSERT_TRUE(f.logs.wait_for(" s: 1 added, 1 updated, 1 removed, 1 unchanged"));
  EXPECT_EQ(f.tracks(), (std::map<std::string, std::string>{
                            {"a.flac", "Fresh"}, {"d.flac", "Fourth"}, {"sub/c.flac", "Third"}}));
  f.indexer.stop();
}

TEST(Indexer, AReloadSyncsAccountsAndScansOnlyWhenLibrariesChanged) {
  IndexFixture f;
  make_song(f.music / "a.flac", "First");
  // An interval of 0 rules out scheduled rescans, so any second scan in this test has to come from
  // the configuration.
  f.write_config(0, f.library_entry("anna", f.music));
  f.start();
  ASSERT_TRUE(f.logs.wait_for("index: scan done in "));
  EXPECT_EQ(f.users(), 2);  // "local" and anna

  // A new user only: synchronised, no scan.
  f.write_config(0, "[[users]]\nname = \"ben\"\n" + f.library_entry("anna", f.music));
  // The first round sees the edit, the next loads it.
  ASSERT_EQ(f.live->check(), config::LiveConfig::Check::Settling);
  // The test drives the reload itself by calling check() twice; the thread picks up the result
  // through the LiveConfig it shares.
  ASSERT_EQ(f.live->check(), config::LiveConfig::Check::Reloaded);
  // The three are "local", anna and ben. Seeing ben proves that the thread has handled the reload,
  // so the sleep that follows tests for a scan that should not come.
  ASSERT_TRUE(tavro_test::wait_until([&] { return f.users() == 3; }));
  std::this_thread::sleep_for(200ms);  // ten rounds
  EXPECT_EQ(f.logs.count("index: scan done in "), 1u);

  // A second library: scanned in that round.
  const auto more = f.tmp / "more";
  // Written before the reload, since the scan follows as soon as the thread sees the new library
  // list.
  make_song(more / "x.flac", "Extra");
  f.write_config(0, "[[users]]\nname = \"ben\"\n" + f.library_entry("anna", f.music) +
                        f.library_entry("more", more));
  // The first round sees the edit, the next loads it.
  ASSERT_EQ(f.live->check(), config::LiveConfig::Check::Settling);
  ASSERT_EQ(f.live->check(), config::LiveConfig::Check::Reloaded);
  ASSERT_TRUE(f.logs.wait_for("INFO tavro::server::index: index: libraries changed in the config; scanning"));
  ASSERT_TRUE(tavro_test::wait_until([&] { return f.logs.count("index: scan done in ") == 2; }));
  EXPECT_EQ(f.tracks().size(), 2u);
  f.indexer.stop();
}

TEST(Indexer, AStopDuringAScanIsReportedAsStopped) {
  IndexFixture f;
  make_song(f.tmp / "one.flac", "Many");
  // Enough files that the scan is still reading when it is stopped.
  std::filesystem::create_directories(f.music);
  for (int i = 0; i < 1500; ++i) {
    // Hard links give 1500 separate paths without 1500 copies of the data.
    std::filesystem::create_hard_link(f.tmp / "one.flac", f.music / ("s" + std::to_string(i) + ".flac"));
  }
  f.write_config(0, f.library_entry("anna", f.music));
  f.start();
  // Stopping before the flag is up could end the thread ahead of the scan, and no "scan stopped"
  // line would be expected then.
  ASSERT_TRUE(tavro_test::wait_until([&] { return f.scanning->load(); }, 20s));
  f.indexer.stop();
  EXPECT_EQ(f.logs.count("INFO tavro::server::index: index: scan stopped (finished work is kept)"), 1u);
  EXPECT_EQ(f.logs.count("index: scan done"), 0u);
  // Only an upper bound: how many tracks were stored before the stop depends on timing.
  EXPECT_LT(f.tracks().size(), 1500u);
  // The flag must come down on this path too, because the levels thread holds off its work while
  // it is raised.
  EXPECT_FALSE(f.scanning->load());
}

TEST(Indexer, ADatabaseFailureEndsThatScanAndTheNextGoesAsUsual) {
  IndexFixture f;
  make_song(f.music / "a.flac", "First");
  f.write_config(1, f.library_entry("anna", f.music));
  // Another writer holds the database past the busy wait of the scan's first write.
  f.start([&] { ASSERT_TRUE(f.db.exec("BEGIN IMMEDIATE")); });
  // The long limit leaves room for the busy wait, which has to run out before the scan fails.
  ASSERT_TRUE(f.logs.wait_for("ERROR tavro::server::index: index: scan failed: ", 30s));
  EXPECT_FALSE(f.scanning->load());
  EXPECT_EQ(f.logs.count("index: scan done"), 0u);
  // Nothing was written in this transaction; committing it merely releases the write lock.
  ASSERT_TRUE(f.db.exec("COMMIT"));
  // The next round, a "minute" later, scans as usual.
  ASSERT_TRUE(f.logs.wait_for(" s: 1 added, 0 updated, 0 removed, 0 unchanged", 30s));
  EXPECT_EQ(f.tracks(), (std::map<std::string, std::string>{{"a.flac", "First"}}));
  f.indexer.stop();
}

TEST(Indexer, AnEmptyRootKeepsItsRowsAndADroppedLibraryCountsAsRemoved) {
  IndexFixture f;
  make_song(f.music / "a.flac", "First");
  const auto drive = f.tmp / "drive";
  make_song(drive / "b.flac", "Second");
  make_song(drive / "sub/c.flac", "Third");
  f.write_config(1, f.library_entry("anna", f.music) + f.library_entry("drive", drive));
  f.start();
  ASSERT_TRUE(f.logs.wait_for(" s: 3 added, 0 updated, 0 removed, 0 unchanged"));

  // The drive is unplugged: its mount point is left empty.
  std::filesystem::remove_all(drive);
  // An existing but empty root is a different case from an unreadable one: it gets its own
  // warning, and "could not read" must not appear.
  std::filesystem::create_directory(drive);
  ASSERT_TRUE(f.logs.wait_for("WARN tavro::server::index: index: " + drive.string() +
                              " is empty; its 2 tracks were kept"));
  EXPECT_EQ(f.tracks().size(), 3u);
  EXPECT_EQ(f.logs.count("could not read"), 0u);

  // The other library leaves the config: its track counts as removed.
  f.write_config(1, f.library_entry("drive", drive));
  // The first round sees the edit, the next loads it.
  ASSERT_EQ(f.live->check(), config::LiveConfig::Check::Settling);
  ASSERT_EQ(f.live->check(), config::LiveConfig::Check::Reloaded);
  // The one removed is a.flac, whose library was dropped. The drive is still empty, so its two
  // kept rows are counted neither as removed nor as unchanged.
  ASSERT_TRUE(f.logs.wait_for(" s: 0 added, 0 updated, 1 removed, 0 unchanged"));
  EXPECT_EQ(f.tracks().size(), 2u);
  f.indexer.stop();
}

TEST(Indexer, ADatabaseThatCannotBeOpenedEndsTheThread) {
  TempDir tmp;
  LogCapture logs;
  const auto missing = tmp / "nowhere/library.db";
  tavro_test::write_file(tmp / "server.toml", "");
  auto live = config::LiveConfig::load(tmp / "server.toml");
  ASSERT_TRUE(live);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Runs on the test's own thread with a stop flag that is never raised, so the call can return
  // only because opening the database failed.
  run_indexer(*live, missing, (*live)->current(), std::make_shared<std::atomic<bool>>(false), stop);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("ERROR tavro::server::index: index: " + missing.string() + ": "));
  EXPECT_TRUE(logs.lines()[0].ends_with("; no scanning")) << logs.lines()[0];
  // Opening never made a database of its own.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace tavro::server::index
