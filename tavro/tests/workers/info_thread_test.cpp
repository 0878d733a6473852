// The info thread's rules on a clock of the test's own: the server's
// "still looking" answers and their repetition, the cache-only lookup, and
// songs that give no query.

#include "gui/workers/info.h"

#include "workers_fixture.h"

#include "info/info_lookup.h"
#include "library/db/db.h"
#include "library/db/lookup_cache.h"
#include "lookup/client.h"
#include "lookup/song_query.h"
#include "lookup/web.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace gui = tavro::gui;
namespace wk = tavro::gui::workers;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A web service that never answers, counting what it was asked.
class DeadWeb final : public tavro_core::lookup::HttpFetch {
 public:
  explicit DeadWeb(std::shared_ptr<std::atomic<int>> asked) : asked_(std::move(asked)) {}
  std::expected<tavro_core::lookup::HttpReply, tavro_core::lookup::WebError> fetch(
      std::string_view, const tavro_core::lookup::QueryPairs&) const override {
    // The counter sits behind a shared pointer, so this const method can raise it and the test can
    // still read it after the client has taken ownership of the DeadWeb.
    ++*asked_;
    return std::unexpected(tavro_core::lookup::WebError::unreachable("refused"));
  }

 private:
  std::shared_ptr<std::atomic<int>> asked_;
};

// A test drives worker_ directly through handle and run_due, or hands it to a serve_info thread;
// either way the answers come back through gui_.
class InfoThread : public WorkersTest {
 protected:
  void SetUp() override {
    WorkersTest::SetUp();
    auto opened = tavro_core::library::open_db(tmp_ / "library.db");
    ASSERT_TRUE(opened);
    db_.emplace(std::move(opened->db));
    tavro_core::lookup::LookupServices services;
    services.musicbrainz = "http://127.0.0.1:9";
    services.wikipedia = "http://127.0.0.1:9";
    services.wikidata = "http://127.0.0.1:9";
    web_.emplace(std::make_unique<DeadWeb>(asked_), services);
    // The worker is given the database and the web client by reference and pointer, so both must
    // be in place before it is built. The empty list means it starts with no servers.
    worker_.emplace(*db_, std::vector<tavro_core::remote::ServerEntry>{}, &*web_, gui_.sender(), clock());
  }

  wk::InfoClock clock() const {
    // The closure holds its own share of the counter, and the counter is atomic, so a copy can be
    // read on another thread while the test calls advance.
    return [now = now_] { return Clock::time_point(Clock::duration(now->load())); };
  }
  void advance(Clock::duration by) { *now_ += by.count(); }

  // The server stands in: every song is its own and it is always looking.
  void server_always_pending() {
    worker_->set_server_step([this](const fs::path& path) -> std::optional<wk::ServerInfo> {
      // Counted before the name is looked at, so a question about local.flac counts too even
      // though no server claims it.
      ++server_asked_;
      if (path.filename() == "local.flac") return std::nullopt;
      return wk::ServerInfo(gui::InfoAnswer{{}, std::nullopt, true});
    });
  }

  // Every answer that came within `limit`, in order.
  std::vector<std::pair<fs::path, gui::InfoAnswer>> answers(std::chrono::milliseconds limit = 50ms) {
    std::vector<std::pair<fs::path, gui::InfoAnswer>> got;
    // The limit applies to each wait, not to the whole call: collecting ends at the first gap of
    // that length, so a call always costs at least one full limit.
    while (auto m = gui_.next(limit)) {
      const auto* arrived = gui::message_as<gui::msg::InfoArrived>(*m);
      if (!arrived) continue;
      EXPECT_TRUE(arrived->info);
      if (arrived->info) got.emplace_back(arrived->path, *arrived->info);
    }
    return got;
  }

  std::shared_ptr<std::atomic<Clock::rep>> now_ = std::make_shared<std::atomic<Clock::rep>>(1'000'000'000);
  std::shared_ptr<std::atomic<int>> asked_ = std::make_shared<std::atomic<int>>(0);
  // A plain int is enough because the tests that read it call handle and run_due on their own
  // thread.
  int server_asked_ = 0;
  // Members are destroyed in reverse order, so worker_ goes before the web client and the database
  // it refers to.
  std::optional<tavro_core::library::LibraryDb> db_;
  std::optional<tavro_core::lookup::LookupClient> web_;
  std::optional<wk::InfoWorker> worker_;
};

TEST_F(InfoThread, APendingServerSongIsAskedEveryFourSecondsSixteenTimesInAll) {
  server_always_pending();
  worker_->handle(gui::info::Lookup{true, "/music/song.flac"});
  auto got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].second.pending);
  EXPECT_EQ(got[0].first, fs::path("/music/song.flac"));

  // Not a moment before its time.
  advance(4s - 1ms);
  worker_->run_due();
  EXPECT_TRUE(answers(10ms).empty());
  advance(1ms);
  worker_->run_due();
  // The deadline is inclusive: nothing happens at 3999 ms, and the question is asked again at
  // exactly 4000 ms.
  EXPECT_EQ(answers().size(), 1u);

  // Forty rounds are far more than remain. The lookup and the first repeat made 2 questions, so 14
  // of these rounds ask and reach 16, and the other 26 do nothing.
  for (int i = 0; i < 40; ++i) {
    advance(4s);
    worker_->run_due();
  }
  EXPECT_EQ(answers().size(), 14u);
  EXPECT_EQ(server_asked_, 16);
  EXPECT_FALSE(worker_->retry());
}

TEST_F(InfoThread, ANewLookupCancelsTheRepetitionAndSetServersKeepsIt) {
  server_always_pending();
  worker_->handle(gui::info::Lookup{true, "/music/song.flac"});
  ASSERT_TRUE(worker_->retry());
  // Taken as a copy before the servers change, so the check below compares against the old
  // deadline.
  const auto deadline = worker_->retry()->deadline;
  worker_->handle(gui::info::SetServers{{{"home", "http://127.0.0.1:9", "key", std::nullopt}}});
  ASSERT_TRUE(worker_->retry());
  EXPECT_EQ(worker_->retry()->deadline, deadline);
  EXPECT_EQ(worker_->retry()->path, fs::path("/music/song.flac"));
  EXPECT_EQ(worker_->cached_clients(), 0u);
  // Drains the first song's pending answer, so that the later count covers local.flac alone.
  answers();

  // A song of no server answers once, from the cache, and nothing repeats.
  fs::copy_file(fixture(), tmp_ / "local.flac");
  worker_->handle(gui::info::Lookup{false, tmp_ / "local.flac"});
  EXPECT_FALSE(worker_->retry());
  // Twenty seconds pass on the test's clock, enough for five repeats of the first song had its
  // repetition survived.
  for (int i = 0; i < 5; ++i) {
    advance(4s);
    worker_->run_due();
  }
  const auto got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, tmp_ / "local.flac");
  EXPECT_FALSE(got[0].second.pending);
  // One question for song.flac and one for local.flac, which the server step turned down.
  EXPECT_EQ(server_asked_, 2);
}

TEST_F(InfoThread, TheLoopWaitsForTheDeadlineOnItsClockAndEndsWithItsChannel) {
  server_always_pending();
  auto [tx, rx] = tavro_core::base::channel<gui::InfoRequest>();
  const wk::InfoClock loop_clock = clock();
  // The receiver moves into the thread's closure. From here until the join, worker_ belongs to
  // that thread and the test reaches it only through tx.
  std::thread loop([&, rx = std::move(rx)]() mutable { wk::serve_info(rx, *worker_, loop_clock); });
  // A send gives back a value only when it is refused, so false means the request was accepted.
  ASSERT_FALSE(tx.send(gui::info::Lookup{true, "/music/song.flac"}));
  ASSERT_TRUE(gui_.next(10s));
  // The real wait passes, the test's clock does not: no question.
  EXPECT_FALSE(gui_.next(300ms));
  advance(4s);
  ASSERT_FALSE(tx.send(gui::info::Retry{}));
  const auto again = gui_.next(10s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(gui::message_as<gui::msg::InfoArrived>(*again));
  // Assigning an empty sender drops the real one and closes the channel. That is what lets
  // serve_info return; without it the join would wait forever.
  tx = tavro_core::base::Sender<gui::InfoRequest>();
  loop.join();
}

TEST_F(InfoThread, OnlineOffReadsTheCacheOnlyAndOnlineNotesTheFailure) {
  fs::copy_file(fixture(), tmp_ / "one.flac");
  tavro_core::lookup::SongQuery query;
  query.artist = "Artist";
  query.title = "One";
  tavro_core::info::ArtistInfo artist;
  artist.name = "Artist";
  artist.musicbrainz_url = "https://musicbrainz.org/artist/a";
  tavro_core::DbLookupCache cache(*db_);
  // Only the artist is stored, under the key for the artist name in the copied file's tags. The
  // song entry stays missing, which separates the two lookups below.
  cache.put(tavro_core::LookupKind::Artist, tavro_core::lookup::artist_cache_key(query), tavro_core::info::kArtistSource,
            tavro_core::info::write_artist_info(artist));

  worker_->handle(gui::info::Lookup{false, tmp_ / "one.flac"});
  auto got = answers();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].second.info.artist);
  EXPECT_EQ(got[0].second.info.artist->name, "Artist");
  EXPECT_FALSE(got[0].second.info.song);
  EXPECT_FALSE(got[0].second.note);
  // The missing song entry alone does not lead to a request while the lookup is offline.
  EXPECT_EQ(asked_->load(), 0);

  // The song entry is missing: online, the services are asked and their
  // failure comes back as the note, beside what the cache holds.
  worker_->handle(gui::info::Lookup{true, tmp_ / "one.flac"});
  got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GT(asked_->load(), 0);
  ASSERT_TRUE(got[0].second.note);
  // The note names only the host from the service address, without its scheme or port, and leaves
  // out the "refused" text given by DeadWeb.
  EXPECT_EQ(*got[0].second.note, "could not reach 127.0.0.1");
  EXPECT_TRUE(got[0].second.info.artist);
}

TEST_F(InfoThread, AFileWithoutAUsableQueryGetsAnEmptyAnswer) {
  const std::string d = tmp_.path().string() + "/";
  // A tenth of a second of tone with no tags. It must exist before the next command, which reads
  // it to make the titled file.
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 " + d + "bare.wav synth 0.1 sine 440 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -i " + d + "bare.wav -metadata title=Lonely " + d +
                         "titled.flac")
                            .c_str()),
            0);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // worker opens the file.
  std::ofstream(tmp_ / "text.flac") << "not audio";
  struct Row {
    const char* name;
    fs::path path;
  };
  const Row rows[] = {
      {"no tags", tmp_ / "bare.wav"},
      {"a title and no artist", tmp_ / "titled.flac"},
      {"unreadable", tmp_ / "text.flac"},
      {"missing", tmp_ / "gone.flac"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    worker_->handle(gui::info::Lookup{true, row.path});
    const auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second.info, tavro_core::info::Info{});
    EXPECT_FALSE(got[0].second.note);
    EXPECT_FALSE(got[0].second.pending);
  }
  // Every row was looked up online, so a count of zero shows that none of them got as far as a web
  // request.
  EXPECT_EQ(asked_->load(), 0);
}

TEST_F(InfoThread, AServerThatFailsFallsBackToTheLocalLookup) {
  fs::copy_file(fixture(), tmp_ / "one.flac");
  worker_->set_server_step([](const fs::path&) -> std::optional<wk::ServerInfo> {
    // An error is a different result from nullopt: a server was asked and failed, rather than none
    // having the song. Both lead to the local lookup.
    return wk::ServerInfo(std::unexpected(std::string("cannot reach the server")));
  });
  worker_->handle(gui::info::Lookup{true, tmp_ / "one.flac"});
  const auto got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].second.pending);
  EXPECT_GT(asked_->load(), 0);  // the song went to the web services instead
  EXPECT_FALSE(worker_->retry());
}

TEST_F(InfoThread, AThreadWhoseDatabaseWillNotOpenStopsTakingRequests) {
  // A regular file stands where the database path needs a folder, so the database can be neither
  // opened nor created.
  std::ofstream(tmp_ / "file") << "x";
  gui::WorkerSet set;
  auto sender = wk::start_info_thread(gui::default_spawn(), set, tmp_ / "file/library.db", {}, gui_.sender());
  ASSERT_TRUE(sender);
  bool refused = false;
  // The start itself succeeds and the thread fails on its own time, so early sends may still be
  // accepted. Polling allows it about two seconds, 200 tries 10 ms apart.
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = sender->send(gui::info::Lookup{false, "/music/song.flac"}).has_value();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(set.join_all());
}

}  // namespace
}  // namespace tavro_test
