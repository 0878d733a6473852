/*
 * Runs the look-ahead worker against a local HTTP server that finds nothing, and judges it by the
 * requests that arrive, the lookups the cache database holds as done and the log. Two tests call
 * run() on their own thread with a channel they build, so closing the sender ends it; the others
 * use LookAhead::start and its stop. A gate can hold the server's replies, which pins the worker
 * inside a request while a test fills the queue or asks for a stop.
 */
#include "ahead/ahead.h"

#include "info/info_lookup.h"
#include "library/db/db.h"
#include "lyrics/lyrics_find.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/process_maps.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tavro_core::ahead {
namespace {

using namespace std::chrono_literals;
using tavro_test::StandInReply;
using tavro_test::StandInRequest;

// Each number gives its own artist and title, so no two songs share a search query, and the query
// seen by the server tells which song was looked up.
lookup::SongQuery song(int n) {
  return lookup::SongQuery{std::nullopt, "Artist " + std::to_string(n), "Title " + std::to_string(n), std::nullopt,
                           std::nullopt};
}

// MusicBrainz and LRCLIB stand-ins that know nothing: each song costs one
// recording search, one artist search and one lyrics search.
class LookAheadTest : public ::testing::Test {
 protected:
  // All services share one base address, so the handler tells them apart by path alone. An empty
  // 200 reply is a finished lookup: needs_lookup is false after it.
  LookAheadTest()
      : server_([this](const StandInRequest& r) {
          // Holds the reply, not the request: count() already includes a request that waits here,
          // and the tests rely on that to know the worker is busy. Once the gate is set, later
          // requests pass straight through.
          if (gate_) gate_->wait();
          if (r.path == "/ws/2/recording") return StandInReply{200, R"({"recordings":[]})", {}};
          if (r.path == "/ws/2/artist") return StandInReply{200, R"({"artists":[]})", {}};
          if (r.path == "/api/search") return StandInReply{200, "[]", {}};
          return StandInReply{404, "", {}};
        }),
        info_(std::make_shared<lookup::LookupClient>(
            lookup::http_agent(std::nullopt),
            lookup::LookupServices{server_.base(), server_.base(), server_.base(), server_.base()}, clock_)),
        lyrics_(std::make_shared<lookup::LyricsClient>(lookup::http_agent(std::nullopt), server_.base(), clock_)) {
    EXPECT_TRUE(library::open_db(db_path()).has_value());
  }

  // A thread let go by a stop that gave up ends a moment later; never after
  // the test, where the process's exit would run under it.
  void TearDown() override {
    for (int i = 0; i < 5000 && tavro_test::has_thread_named("tavro-lookups"); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(tavro_test::has_thread_named("tavro-lookups"));
  }

  std::filesystem::path db_path() const { return tmp_ / "library.db"; }
  // The full query strings of the recording searches in order of arrival, one for each song whose
  // info was looked up. A search without a query shows as an empty string, so it fails a
  // comparison and is not lost.
  std::vector<std::string> searched_titles() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.path == "/ws/2/recording") out.push_back(r.param("query").value_or(""));
    }
    return out;
  }

  // Handed to run() as its stop flag and never set, so those workers work through the queue and
  // end once the sender is gone.
  const std::atomic<bool> never_{false};
  tavro_test::TempDir tmp_;
  // Null lets replies go at once. It is read without a lock while requests are served, so set it
  // before the worker starts; the future it points to must outlive the requests. Declared before
  // server_, whose handler reads it.
  std::shared_future<void>* gate_ = nullptr;
  tavro_test::StandInServer server_;
  tavro_test::FakeClock clock_;
  // Built from server_.base() and clock_, so both clients must stay declared after those two.
  std::shared_ptr<lookup::LookupClient> info_;
  std::shared_ptr<lookup::LyricsClient> lyrics_;
};

TEST_F(LookAheadTest, QueueOfSixtyFourDropsWhenFull) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  gate_ = &gate;
  auto [sender, receiver] = base::channel<AheadRequest>(kQueueSlots);
  std::thread worker([&, r = std::move(receiver)]() mutable { run(std::move(r), db_path(), lyrics_, info_, never_); });
  {
    // Owns the only sender: leaving this block closes the channel, without which the join below
    // would hang.
    const LookAhead ahead(std::move(sender));
    // Had this been queued, "Title 100" would come first in the titles checked below.
    ahead.send(song(100), tmp_ / "x.flac", false, false);  // nothing asked: nothing queued
    // The third argument asks for lyrics, the fourth for info; info alone gives one recording
    // search per song to count.
    ahead.send(song(0), tmp_ / "0.flac", false, true);
    while (server_.count() == 0) std::this_thread::sleep_for(1ms);
    // The worker is busy with song 0: 64 wait, the 65th is dropped.
    for (int n = 1; n <= 65; ++n) ahead.send(song(n), tmp_ / "n.flac", false, true);
    // Opened only after all the sends: a worker set free earlier would empty slots and let song 65
    // in. Song 0 under way plus songs 1 to 64 waiting make the 65 titles expected.
    open.set_value();
  }
  worker.join();
  const auto titles = searched_titles();
  ASSERT_EQ(titles.size(), 65u);
  for (int n = 0; n < 65; ++n) {
    EXPECT_EQ(titles[static_cast<std::size_t>(n)],
              "recording:\"Title " + std::to_string(n) + "\" AND artist:\"Artist " + std::to_string(n) + "\"");
  }
}

TEST_F(LookAheadTest, OwnLyricsAndDoneLookupsAreSkipped) {
  // Lies beside the has.flac requested for song 1 and shares its stem, which is enough to skip the
  // search; the audio file itself is never created.
  tavro_test::write_file(tmp_ / "has.lrc", "[00:01.00]own");
  {
    auto db = library::open_db(db_path());
    ASSERT_TRUE(db.has_value());
    DbLookupCache cache(db->db);
    // Found by a client's own request while the request waited.
    cache.put(LookupKind::Lyrics, lookup::song_key(song(2)), "lrclib", std::string("words"));
  }
  auto [sender, receiver] = base::channel<AheadRequest>(kQueueSlots);
  std::thread worker([&, r = std::move(receiver)]() mutable { run(std::move(r), db_path(), lyrics_, info_, never_); });
  {
    const LookAhead ahead(std::move(sender));
    ahead.send(song(1), tmp_ / "has.flac", true, false);
    ahead.send(song(2), tmp_ / "two.flac", true, false);
    ahead.send(song(3), tmp_ / "three.flac", true, false);
  }
  worker.join();
  const auto requests = server_.requests();
  // Song 1 has its own lyrics and song 2 a cached entry, so only song 3 reaches the server.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].param("track_name"), "Title 3");
  auto db = library::open_db(db_path());
  DbLookupCache cache(db->db);
  // The empty search result was stored too, so song 3 is not asked for again.
  EXPECT_FALSE(lyrics::needs_lookup(song(3), cache));
}

TEST_F(LookAheadTest, StoppedWorkerIsReported) {
  tavro_test::TargetLog log("tavro_core::ahead");
  tavro_test::write_file(tmp_ / "file", "not a folder");
  // A plain file stands where the database's folder should be, so opening fails. That happens on
  // the worker's thread, hence start itself still succeeds.
  auto started = LookAhead::start(tmp_ / "file" / "library.db", lyrics_, info_);
  ASSERT_TRUE(started.has_value());
  const LookAhead* ahead = &started->sender;
  // The worker ends when its database cannot be opened.
  for (int i = 0; i < 2000 && log.records().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, log::Level::Error);
  EXPECT_TRUE(log.records()[0].message.starts_with("lookups: " + (tmp_ / "file" / "library.db").string() + ": "));
  EXPECT_TRUE(log.records()[0].message.ends_with("; none ahead of time"));
  // Its receiving end goes a moment after the message.
  for (int i = 0; i < 2000 && log.records().size() < 2; ++i) {
    // A send made before the receiver is gone logs nothing, so sending repeats until the warning
    // appears.
    ahead->send(song(1), tmp_ / "a.flac", true, false);
    std::this_thread::sleep_for(1ms);
  }
  ahead->send(song(1), tmp_ / "a.flac", false, false);
  const auto records = log.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.back().level, log::Level::Warn);
  EXPECT_EQ(records.back().message, "lookups ahead of time stopped");
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(LookAheadTest, StartedWorkerWarmsTheCache) {
  auto started = LookAhead::start(db_path(), lyrics_, info_);
  ASSERT_TRUE(started.has_value());
  const LookAhead* ahead = &started->sender;
  ahead->send(song(7), tmp_ / "7.flac", true, true);
  // Three requests are the recording, artist and lyrics searches. A counted request may not have
  // its answer stored yet, so the cache is polled as well.
  for (int i = 0; i < 5000 && server_.count() < 3; ++i) std::this_thread::sleep_for(1ms);
  auto db = library::open_db(db_path());
  DbLookupCache cache(db->db);
  for (int i = 0; i < 5000 && info::needs_lookup(song(7), cache); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(info::needs_lookup(song(7), cache));
  EXPECT_FALSE(lyrics::needs_lookup(song(7), cache));
  EXPECT_TRUE(started->thread.stop(5s));
}

// Stopping ends an idle thread at once, and a busy one after the step under
// way: what was still queued is not looked up.
TEST_F(LookAheadTest, AStopEndsTheThreadAfterTheStepUnderWay) {
  {
    auto idle = LookAhead::start(db_path(), lyrics_, info_);
    ASSERT_TRUE(idle.has_value());
    EXPECT_TRUE(idle->thread.stop(5s));
    EXPECT_FALSE(tavro_test::has_thread_named("tavro-lookups"));
    EXPECT_TRUE(idle->thread.stop(5s));  // a second stop has nothing left to do
  }
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  // Set while no worker runs: the idle one has ended and the busy one is not started.
  gate_ = &gate;
  auto busy = LookAhead::start(db_path(), lyrics_, info_);
  ASSERT_TRUE(busy.has_value());
  for (int n = 0; n < 4; ++n) busy->sender.send(song(n), tmp_ / "n.flac", false, true);
  for (int i = 0; i < 5000 && server_.count() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server_.count(), 1u);
  // Inside a request the stop cannot wait for it, and lets the thread go.
  EXPECT_FALSE(busy->thread.stop(20ms));
  open.set_value();
  for (int i = 0; i < 5000 && tavro_test::has_thread_named("tavro-lookups"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(tavro_test::has_thread_named("tavro-lookups"));
  // Songs 1 to 3 were still queued when the stop came, and the opened gate did not bring them
  // back.
  EXPECT_EQ(searched_titles(), std::vector<std::string>{"recording:\"Title 0\" AND artist:\"Artist 0\""});
  // Sends after the end are dropped with the warning.
  tavro_test::TargetLog log("tavro_core::ahead");
  busy->sender.send(song(9), tmp_ / "9.flac", false, true);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message, "lookups ahead of time stopped");
}

}  // namespace
}  // namespace tavro_core::ahead
