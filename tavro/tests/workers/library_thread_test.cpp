// The library thread end to end: requests in, messages to a recording
// window out, a real library.db and real files, with the settle time
// shortened.

#include "stand_in.h"
#include "workers_fixture.h"

#include "gui/workers/frame.h"
#include "gui/workers/scan.h"
#include "library/db/db.h"

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace gui = tavro::gui;
namespace req = tavro::gui::library;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

gui::workers::LibraryTimings quick() { return {.settle = 600ms}; }

tavro_core::library::scan::ScanReport report_of(const gui::LibraryAnswer& answer) {
  if (!answer.outcome) {
    ADD_FAILURE() << "scan failed: " << answer.outcome.error();
    return {};
  }
  return *answer.outcome;
}

void touch_later(const fs::path& file) {
  fs::last_write_time(file, fs::last_write_time(file) + 5s);
}

// Nothing arrives within `limit` but what `allowed` lets through.
void expect_no_scan(Recorder& gui, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    auto message = gui.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!message) return;
    EXPECT_EQ(gui::message_as<gui::msg::LibraryResult>(*message), nullptr) << "a scan that should not have run";
  }
}

TEST_F(WorkersTest, ScansThroughTheThreadNewUnchangedTouchedAndRemoved) {
  const fs::path music = tmp_ / "music";
  fill(music, 450);
  start(quick());
  send(req::SetRoots{{music}});

  // 450 new files: reading starts at 0 of 450 and ends at 450 of 450.
  const auto first = report_of(gui_.scanned());
  EXPECT_EQ(first.added, 450u);
  EXPECT_EQ(first.unchanged, 0u);
  ASSERT_FALSE(gui_.progress.empty());
  EXPECT_EQ(gui_.progress.front(), (gui::ScanReport{0, 1, 0, 450}));
  EXPECT_EQ(gui_.progress.back(), (gui::ScanReport{0, 1, 450, 450}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks"), 450);
  EXPECT_EQ(builds_->load(), 1u);

  // The same folders again: a scan, every file unchanged, the watcher kept.
  send(req::SetRoots{{music}});
  const auto again = report_of(gui_.scanned());
  EXPECT_EQ(again.unchanged, 450u);
  EXPECT_EQ(again.added + again.updated + again.removed, 0u);
  EXPECT_EQ(builds_->load(), 1u);

  // A touched file is read again.
  touch_later(music / "d3/t170.flac");
  send(req::SetRoots{{music}});
  const auto touched = report_of(gui_.scanned());
  EXPECT_EQ(touched.updated, 1u);
  EXPECT_EQ(touched.unchanged, 449u);
  // The watcher saw the touch too: let its scan come and go.
  while (gui_.next(1500ms)) {
  }

  // Another list rebuilds the watcher; a root gone from disk is a problem
  // whose rows stay.
  const fs::path other = tmp_ / "other";
  fill(other, 60);
  send(req::SetRoots{{music, other}});
  EXPECT_EQ(report_of(gui_.scanned()).added, 60u);
  EXPECT_EQ(builds_->load(), 2u);
  fs::remove_all(other);
  send(req::SetRoots{{music, other}});
  const auto gone = report_of(gui_.scanned());
  EXPECT_EQ(gone.unreadable, std::vector<fs::path>{other});
  EXPECT_EQ(gone.removed, 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks"), 510);
}

TEST_F(WorkersTest, RootsThatCannotBeWatchedAreStillScanned) {
  const fs::path music = tmp_ / "music";
  fill(music, 2);
  fs::copy_file(fixture(), tmp_ / "file.flac");
  start(quick());
  send(req::SetRoots{{tmp_ / "missing", tmp_ / "file.flac", music}});
  const auto report = report_of(gui_.scanned());
  EXPECT_EQ(report.unreadable, (std::vector<fs::path>{tmp_ / "missing", tmp_ / "file.flac"}));
  EXPECT_EQ(report.added, 2u);
}

// A music folder on a drive mounted after the start: found on the thread's
// timer, scanned, and watched from then on, with no timed rescan at all.
TEST_F(WorkersTest, ARootThatAppearsLaterIsScannedAndWatched) {
  const fs::path music = tmp_ / "music";
  start({.settle = 600ms, .missing_roots = 300ms});
  send(req::SetRoots{{music}});
  EXPECT_EQ(report_of(gui_.scanned()).unreadable, std::vector<fs::path>{music});

  fs::create_directories(music / "album");
  fs::copy_file(fixture(), music / "album/one.flac");
  EXPECT_EQ(report_of(gui_.scanned(20s)).added, 1u);
  fs::copy_file(fixture(), music / "album/two.flac");
  const auto watched = report_of(gui_.scanned(20s));
  EXPECT_EQ(watched.added, 1u);
  EXPECT_EQ(watched.unchanged, 1u);
}

TEST_F(WorkersTest, ChangeReportsSettleIntoOneLimitedScan) {
  const fs::path a = tmp_ / "a";
  const fs::path b = tmp_ / "b";
  fill(a, 3);
  fill(b, 3);
  start(quick());
  send(req::SetRoots{{a, b}});
  EXPECT_EQ(report_of(gui_.scanned()).added, 6u);

  // Three reports 200 ms apart: one scan of that folder alone, a settle time
  // after the last.
  gui_.progress.clear();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    send(req::FolderChanged{a});
  }
  const auto last_report = Clock::now();
  const auto limited = report_of(gui_.scanned());
  EXPECT_GE(gui_.last_at - last_report, 600ms);
  EXPECT_EQ(limited.unchanged, 3u);
  ASSERT_FALSE(gui_.progress.empty());
  for (const auto& p : gui_.progress) EXPECT_EQ(p.folders, 1u);
  expect_no_scan(gui_, 1200ms);

  // A report for a folder no longer among the roots is ignored.
  send(req::SetRoots{{a}});
  (void)gui_.scanned();
  send(req::FolderChanged{b});
  expect_no_scan(gui_, 1500ms);
}

TEST_F(WorkersTest, FileSavedDeepInAWatchedFolderIsScannedOnItsOwn) {
  const fs::path music = tmp_ / "music";
  fill(music, 2);
  fs::create_directories(music / "x/y/z");
  start(quick());
  send(req::SetRoots{{music}});
  (void)gui_.scanned();

  fs::copy_file(fixture(), music / "x/y/z/new.flac");
  const auto found = report_of(gui_.scanned(10s));
  EXPECT_EQ(found.added, 1u);
  EXPECT_EQ(found.unchanged, 2u);
}

TEST_F(WorkersTest, TimedRescanScansAndMirrorsAgain) {
  const fs::path music = tmp_ / "music";
  fill(music, 2);
  start(quick(), 1s);
  // Nothing on 127.0.0.1:9 answers: the server's outcome is its error.
  send(req::SetServers{{{"gone", "http://127.0.0.1:9", "key", std::nullopt}}});
  send(req::SetRoots{{music}});
  // Each round scans first: a server may take minutes.
  for (int round = 0; round < 2; ++round) {
    const auto scanned = report_of(gui_.scanned(20s));
    EXPECT_EQ(round == 0 ? scanned.added : scanned.unchanged, 2u);
    const auto synced = gui_.synced(20s);
    ASSERT_EQ(synced.outcomes.size(), 1u);
    EXPECT_EQ(synced.outcomes[0].server, "gone");
    ASSERT_FALSE(synced.outcomes[0].result);
    EXPECT_NE(synced.outcomes[0].result.error().find("cannot reach"), std::string::npos)
        << synced.outcomes[0].result.error();
  }
}

TEST_F(WorkersTest, TheTimerScansNothingBeforeTheFoldersAreKnown) {
  const fs::path music = tmp_ / "music";
  fill(music, 3);
  start(quick());
  send(req::SetRoots{{music}});
  EXPECT_EQ(report_of(gui_.scanned()).added, 3u);
  ASSERT_TRUE(link_->close(10s));
  link_.reset();

  // A new thread whose timer fires before any SetRoots: an empty list of
  // folders would have dropped every track.
  start(quick(), 1s);
  expect_no_scan(gui_, 2500ms);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks"), 3);
}

TEST_F(WorkersTest, ClosingDuringALargeScanEndsInTimeAndLeavesASoundIndex) {
  const fs::path music = tmp_ / "music";
  fill(music, 10'000, true);
  start(quick());
  send(req::SetRoots{{music}});
  // Wait until the files are being read.
  for (;;) {
    auto message = gui_.next(60s);
    ASSERT_TRUE(message);
    if (gui::message_as<gui::msg::ScanProgress>(*message)) break;
  }
  const auto asked = Clock::now();
  EXPECT_TRUE(link_->close(2000ms));
  EXPECT_LT(Clock::now() - asked, 2s);
  link_.reset();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_ / "library.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(WorkersTest, StopDuringAScanDeletesNothingAndSaysStopped) {
  const fs::path first = tmp_ / "first";
  const fs::path second = tmp_ / "second";
  fill(first, 2000, true);
  fill(second, 100);
  auto opened = tavro_core::library::open_db(tmp_ / "library.db");
  ASSERT_TRUE(opened);
  std::atomic<bool> stop{false};
  const auto indexed = gui::workers::background_scan(opened->db, {second}, std::nullopt, stop, gui_.sender());
  ASSERT_EQ(report_of(indexed).added, 100u);

  // The second folder's files go; the scan is stopped while the first one
  // is read, before the second is walked.
  fs::remove_all(second / "d0");
  std::optional<gui::LibraryAnswer> answer;
  std::thread scanning([&] {
    answer = gui::workers::background_scan(opened->db, {first, second}, std::nullopt, stop, gui_.sender());
  });
  for (;;) {
    auto message = gui_.next(60s);
    ASSERT_TRUE(message);
    const auto* p = gui::message_as<gui::msg::ScanProgress>(*message);
    if (p && p->progress->folders == 2) break;
  }
  stop = true;
  scanning.join();
  ASSERT_TRUE(answer);
  const auto stopped = report_of(*answer);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.removed, 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE l.root LIKE '%second'"),
            100);
}

TEST_F(WorkersTest, DroppingTheLinkStopsTheThreadAndWaitsForIt) {
  const fs::path music = tmp_ / "music";
  fill(music, 2);
  start(quick());
  send(req::SetRoots{{music}});
  (void)gui_.scanned();
  const auto dropped = Clock::now();
  link_.reset();
  EXPECT_LT(Clock::now() - dropped, 1s);
  // Nothing more comes from it.
  EXPECT_FALSE(gui_.next(100ms));
}

// The window keeps the thread in its worker set and the sender and flag in
// a handle; dropping the handle must end an idle thread, which keeps a
// sender of its own and would otherwise wait for a request forever.
TEST_F(WorkersTest, DroppingTheWindowsHandleEndsAnIdleThread) {
  const fs::path music = tmp_ / "music";
  fill(music, 2);
  start(quick());
  send(req::SetRoots{{music}});
  (void)gui_.scanned();
  gui::WorkerSet workers;
  ASSERT_TRUE(link_->thread);
  workers.keep(std::move(*std::exchange(link_->thread, std::nullopt)));
  std::optional<gui::LibraryHandle> handle(std::in_place, std::move(link_->sender), std::move(link_->stop));
  link_.reset();
  handle.reset();
  EXPECT_TRUE(workers.join_all(2s));
}

TEST_F(WorkersTest, ADatabaseThatCannotBeOpenedIsReportedAndEndsTheThread) {
  fs::create_directories(tmp_ / "library.db");  // a folder where the file should be
  start();
  const auto answer = gui_.scanned(10s);
  ASSERT_FALSE(answer.outcome);
  EXPECT_FALSE(answer.outcome.error().empty());
  // The thread has gone with its receiver: requests are refused.
  for (int i = 0; i < 100 && !link_->sender.send(req::SetRoots{}); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(link_->sender.send(req::SetRoots{}));
}

// A server's playlists are asked for one by one; a scan asked for
// meanwhile runs between two of them, not after the last.
TEST_F(WorkersTest, AScanGoesBeforeTheRestOfAServersPlaylists) {
  fill(tmp_ / "music", 2);
  std::promise<void> first_asked;
  std::promise<void> first_go;
  std::promise<void> scan_seen;
  auto first_go_seen = first_go.get_future().share();
  auto scan_seen_future = scan_seen.get_future().share();
  std::atomic<bool> second_waited_for_the_scan{false};
  std::atomic<bool> first_signalled{false};
  StandIn stand_in;
  stand_in.answer([&](const tavro::server::Request& r) {
    std::string inner;
    const std::string query = r.query.value_or("");
    if (r.path == "/rest/getPlaylists") {
      inner = R"(,"playlists":{"playlist":[{"id":"1"},{"id":"2"}]})";
    } else if (r.path == "/rest/getPlaylist" && query.ends_with("id=1")) {
      if (!first_signalled.exchange(true)) first_asked.set_value();
      // Bounded, so a fault cannot hang the suite.
      (void)first_go_seen.wait_for(60s);
      inner = R"(,"playlist":{"name":"One","entry":[]})";
    } else if (r.path == "/rest/getPlaylist") {
      second_waited_for_the_scan = scan_seen_future.wait_for(30s) == std::future_status::ready;
      inner = R"(,"playlist":{"name":"Two","entry":[]})";
    }
    tavro::server::Response out;
    out.content_type = "application/json";
    out.body = R"({"subsonic-response":{"status":"ok","version":"1.16.1")" + inner + "}}";
    return out;
  });
  start();
  send(req::SetServers{{{"srv", stand_in.address(), "k", std::nullopt}}});
  ASSERT_EQ(first_asked.get_future().wait_for(60s), std::future_status::ready);
  send(req::SetRoots{{tmp_ / "music"}});
  first_go.set_value();
  const auto scanned = gui_.scanned();
  scan_seen.set_value();
  EXPECT_EQ(report_of(scanned).added, 2u);
  const auto synced = gui_.synced();
  ASSERT_EQ(synced.outcomes.size(), 1u);
  EXPECT_TRUE(synced.outcomes[0].result) << synced.outcomes[0].result.error();
  EXPECT_TRUE(second_waited_for_the_scan);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playlists WHERE server = 'srv'"), 2);
}

// A listing refused for what it would keep leaves the mirror as it was.
TEST_F(WorkersTest, ARefusedListingWritesNoMirror) {
  StandIn stand_in;
  stand_in.answer_ok(R"("searchResult3":{"song":[{"id":"1","path":"a.mp3","title":")" + std::string(128 * 1024, 't') +
                     R"("}]})");
  start();
  send(req::SetServers{{{"srv", stand_in.address(), "k", std::nullopt}}});
  const auto synced = gui_.synced();
  ASSERT_EQ(synced.outcomes.size(), 1u);
  ASSERT_FALSE(synced.outcomes[0].result);
  EXPECT_EQ(synced.outcomes[0].result.error(),
            "the server's answer was not understood: a song's title is longer than 4 KiB");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM libraries WHERE server = 'srv'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks"), 0);
}

}  // namespace
}  // namespace tavro_test
