// "tavro-upload" against a stand-in for the server's upload endpoint on
// 127.0.0.1, which can take the body slowly: runs joined by later jobs,
// Stop between files and during one, a job sent after Stop, a server that
// is down, an empty file and a file the mirror already shows.

#include "server_fixture.h"
#include "workers_fixture.h"

#include "gui/workers/upload_worker.h"
#include "library/db/db.h"
#include "remote/listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace gui = tavro::gui;
namespace msg = tavro::gui::msg;
using namespace std::chrono_literals;
using tavro::server::Request;
using tavro::server::Response;

// Every write sleeps and then drops the bytes, so an upload's duration grows with the number of
// chunks its body arrives in. The answer is the same JSON for each file, which is why the tests
// tell uploads apart by the recorded queries and not by the path in the reply.
class SlowBody final : public tavro::server::BodyReceiver {
 public:
  explicit SlowBody(std::chrono::milliseconds every) : every_(every) {}
  bool write(std::span<const char>) override {
    std::this_thread::sleep_for(every_);
    return true;
  }
  Response finish(tavro::server::BodyEnd) override {
    Response r;
    r.content_type = "application/json";
    r.body = R"({"path":"stored.flac","existed":false})";
    return r;
  }

 private:
  std::chrono::milliseconds every_;
};

// The upload endpoint: each request is recorded with its "path"; a body is
// taken slowly while `slow` is set.
class UploadEndpoint {
 public:
  // The handler reaches the endpoint's state through `this`. Since server_ is the last member, it
  // is created after the flags, the mutex and the list, and destroyed before them.
  UploadEndpoint() {
    tavro::server::Router router;
    router.add({.path = "/tavro/upload",
                .runs = tavro::server::Runs::Api,
                .streamed = {.begin = [this](const Request& r)
                                 -> std::expected<std::unique_ptr<tavro::server::BodyReceiver>, Response> {
                  {
                    // The query is stored before the refusal is decided and before any body
                    // arrives, so refused and cancelled uploads appear in queries() too.
                    std::lock_guard lock(mutex_);
                    queries_.push_back(r.query.value_or(""));
                  }
                  if (refuse) {
                    Response no;
                    no.status = 403;
                    no.content_type = "application/json";
                    // The raw string keeps the backslashes, so the body is valid JSON; the escape
                    // character and the line break only come into being when the client parses it.
                    no.body = R"({"error":{"code":0,"message":"no\u001b[2J\nroom"},"status":"failed"})";
                    return std::unexpected(std::move(no));
                  }
                  // `slow` is read once, as the request begins; changing it later affects the next
                  // upload, not the one being received.
                  return std::make_unique<SlowBody>(slow ? 40ms : 0ms);
                }}});
    server_ = std::make_unique<TestServer>(std::move(router));
  }
  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  tavro_core::remote::ServerEntry entry() const { return {"home", server_->url(""), "secret-key", std::nullopt}; }

  std::atomic<bool> slow{false};
  std::atomic<bool> refuse{false};  // every upload refused with a text holding control characters

 private:
  mutable std::mutex mutex_;  // protects queries_
  std::vector<std::string> queries_;
  std::unique_ptr<TestServer> server_;
};

class UploadWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::thread([this] { gui::workers::upload_songs(nullptr, rx_, stop_, gui_.sender()); });
  }
  void TearDown() override {
    // Dropping the sender closes the channel, which is what lets the worker loop end. Joining
    // first would wait for a loop that still expects jobs, and the thread must be joined before
    // the members it uses are destroyed.
    tx_.reset();
    if (loop_.joinable()) loop_.join();
  }
  void send(std::uint64_t number, std::vector<fs::path> files, std::optional<tavro_core::remote::ServerEntry> to = {}) {
    // A failed assertion here returns from this helper only; the calling test runs on.
    ASSERT_FALSE(tx_->send(gui::UploadJob{number, to ? *to : endpoint_.entry(), std::move(files)}));
  }
  // A file "Artist/Album/{name}" of `size` bytes.
  fs::path file(const std::string& name, std::size_t size) {
    const fs::path path = tmp_ / "music/Artist/Album" / name;
    write_file(path, std::string(size, 'x'));
    return path;
  }
  // Progress reports until the next summary.
  gui::UploadOutcome finished(std::vector<gui::UploadProgressRecord>* progress = nullptr) {
    for (;;) {
      auto m = gui_.next(30s);
      if (!m) {
        ADD_FAILURE() << "no summary in time";
        return {};
      }
      if (const auto* p = gui::message_as<msg::UploadProgress>(*m); p && progress) progress->push_back(*p->progress);
      if (const auto* f = gui::message_as<msg::UploadFinished>(*m)) return *f->result;
    }
  }

  TempDir tmp_;
  UploadEndpoint endpoint_;
  Recorder gui_;
  // Holds the highest job number that Stop covers: with 1 stored, job 1 is dropped and job 2 still
  // goes. The initial 0 stops nothing, as the tests number their jobs from 1.
  gui::UploadStopMark stop_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<tavro_core::base::Sender<gui::UploadJob>> tx_;
  // This initializer also fills tx_, so tx_ has to be declared above it; members are initialized
  // in declaration order.
  tavro_core::base::Receiver<gui::UploadJob> rx_ = [this] {
    auto [tx, rx] = tavro_core::base::channel<gui::UploadJob>();
    tx_ = std::move(tx);
    return std::move(rx);
  }();
  std::thread loop_;
};

TEST_F(UploadWorker, AJobSentWhileARunHasFilesWaitingJoinsItAndOneSummaryCoversBoth) {
  // With a pause at each chunk, the 1 MiB file leaves time to send job 2 while b.flac is still
  // waiting.
  endpoint_.slow = true;
  send(1, {file("a.flac", 1024 * 1024), file("b.flac", 10)});
  // Sent once the first file is on its way, while the second still waits.
  std::vector<gui::UploadProgressRecord> progress;
  for (;;) {
    auto m = gui_.next(30s);
    ASSERT_TRUE(m.has_value());
    if (const auto* p = gui::message_as<msg::UploadProgress>(*m)) {
      progress.push_back(*p->progress);
      break;
    }
  }
  send(2, {file("c.flac", 10)});
  const auto outcome = finished(&progress);
  EXPECT_EQ(outcome.uploaded, 3u);
  EXPECT_FALSE(outcome.stopped);
  EXPECT_TRUE(outcome.failures.empty());
  // Stops the test here if nothing was reported, because front() and back() need an element.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().name, "a.flac");
  EXPECT_EQ(progress.front().total, 2u);
  EXPECT_EQ(progress.back().total, 3u);  // the second job joined the run
  EXPECT_EQ(progress.back().name, "c.flac");
  // `done` counts the files finished before the current one: a.flac and b.flac are through when
  // c.flac is reported, hence 2 of 3.
  EXPECT_EQ(progress.back().done, 2u);
  const auto queries = endpoint_.queries();
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_NE(queries[0].find("path=Artist%2FAlbum%2Fa.flac"), std::string::npos) << queries[0];
  for (const auto& q : queries) EXPECT_NE(q.find("apiKey="), std::string::npos);
  EXPECT_FALSE(gui_.next(300ms).has_value());  // one summary only
}

TEST_F(UploadWorker, StopBetweenFilesDropsThatRunAndAJobSentAfterItStillGoes) {
  // Set before the job is sent, so the outcome does not depend on how quickly the worker picks the
  // job up.
  stop_->store(1);  // "Stop" once job 1 was sent
  send(1, {file("a.flac", 10), file("b.flac", 10)});
  send(2, {file("c.flac", 10)});
  // Job 2 must not join the stopped run, so two summaries are expected in order: first the dropped
  // run, then the one that uploads c.flac.
  const auto stopped = finished();
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.uploaded, 0u);
  EXPECT_TRUE(stopped.failures.empty());
  const auto next = finished();
  EXPECT_FALSE(next.stopped);
  EXPECT_EQ(next.uploaded, 1u);
  const auto queries = endpoint_.queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_NE(queries[0].find("c.flac"), std::string::npos);
}

TEST_F(UploadWorker, StopDuringAFileCancelsItWithoutCountingIt) {
  endpoint_.slow = true;
  send(1, {file("big.flac", 8 * 1024 * 1024), file("after.flac", 10)});
  // Wait until the big file is on its way, then stop.
  for (;;) {
    auto m = gui_.next(30s);
    ASSERT_TRUE(m.has_value());
    const auto* p = gui::message_as<msg::UploadProgress>(*m);
    // A first report may still carry fraction 0; waiting for more than that shows that part of the
    // body has gone out, so Stop lands inside the file.
    if (p && p->progress->fraction > 0.0f) break;
  }
  stop_->store(1);
  const auto outcome = finished();
  EXPECT_TRUE(outcome.stopped);
  EXPECT_EQ(outcome.uploaded, 0u);
  EXPECT_TRUE(outcome.failures.empty());
  // The one request is big.flac, recorded when it began although it was cancelled; after.flac
  // never reached the server.
  EXPECT_EQ(endpoint_.queries().size(), 1u);
}

TEST_F(UploadWorker, WithTheServerDownTheRestIsOneNotSentLine) {
  std::vector<fs::path> files;
  for (int i = 0; i < 10; ++i) files.push_back(file("t" + std::to_string(i) + ".flac", 10));
  // Relies on nothing listening on this loopback port, so that connecting fails.
  send(1, files, tavro_core::remote::ServerEntry{"down", "http://127.0.0.1:9", "secret-key", std::nullopt});
  const auto outcome = finished();
  // Ten files give two lines: t0.flac with the connection error, and the remaining 10 - 1 = 9
  // folded together as "9 more".
  ASSERT_EQ(outcome.failures.size(), 2u);
  EXPECT_EQ(outcome.failures[0].first, "t0.flac");
  EXPECT_TRUE(outcome.failures[0].second.starts_with("cannot reach the server: ")) << outcome.failures[0].second;
  EXPECT_EQ(outcome.failures[1], (std::pair<std::string, std::string>{"9 more", "not sent"}));
  EXPECT_EQ(gui::upload_status_text(outcome).find("secret-key"), std::string::npos);
}

TEST_F(UploadWorker, AnEmptyFileReportsNoFractionAndAMissingOneFailsAlone) {
  // The missing file stands in the middle on purpose: one.flac after it must still be uploaded,
  // unlike when the server cannot be reached and the rest is given up.
  send(1, {file("empty.flac", 0), tmp_ / "music/missing.flac", file("one.flac", 10)});
  std::vector<gui::UploadProgressRecord> progress;
  const auto outcome = finished(&progress);
  for (const auto& p : progress) {
    // Dividing 0 bytes by a size of 0 would give NaN, which compares unequal to 0 and would fail
    // here.
    if (p.name == "empty.flac") EXPECT_EQ(p.fraction, 0.0f);
  }
  EXPECT_EQ(outcome.uploaded, 2u);
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].first, "missing.flac");
  EXPECT_EQ(outcome.failures[0].second, (tmp_ / "music/missing.flac").string() + ": No such file or directory");
}

TEST_F(UploadWorker, ARefusalReachesTheStatusLineWithoutItsControlCharacters) {
  endpoint_.refuse = true;
  send(1, {file("a.flac", 10)});
  const auto outcome = finished();
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].second, "no\\u{1b}[2J\\nroom");
  EXPECT_EQ(gui::upload_status_text(outcome), "Upload done: a.flac not uploaded: no\\u{1b}[2J\\nroom");
}

TEST(UploadWorkerMirror, AFileTheServersMirrorShowsIsCountedAsKnownAndNotSent) {
  TempDir tmp;
  UploadEndpoint endpoint;
  const fs::path db_path = tmp / "library.db";
  {
    auto opened = tavro_core::library::open_db(db_path);
    ASSERT_TRUE(opened);
    tavro_core::remote::RemoteSong song;
    song.id = "s1";
    song.path = "Artist/Album/known.flac";
    song.title = "Known";
    // Path and size both agree with the 10-byte known.flac written below; new.flac has no row in
    // the mirror.
    song.size = 10;
    fs::create_directories(tmp / "cache/home");
    ASSERT_TRUE(opened->db.replace_mirror("home", tmp / "cache/home", std::vector{song}));
  }
  write_file(tmp / "music/Artist/Album/known.flac", std::string(10, 'k'));
  write_file(tmp / "music/Artist/Album/new.flac", std::string(11, 'n'));
  auto [tx, rx] = tavro_core::base::channel<gui::UploadJob>();
  Recorder gui_rx;
  auto stop = std::make_shared<std::atomic<std::uint64_t>>(0);
  ASSERT_FALSE(tx.send(gui::UploadJob{
      1, endpoint.entry(), {tmp / "music/Artist/Album/known.flac", tmp / "music/Artist/Album/new.flac"}}));
  // The receiver is moved into the lambda and from there into the worker, which needs `mutable`.
  // The path, the stop mark and the recorder are captured by reference, so the thread has to be
  // joined before they go out of scope.
  std::thread loop([&, rx = std::move(rx)]() mutable { gui::workers::upload_thread(std::move(rx), db_path, stop, gui_rx.sender()); });
  std::optional<gui::UploadOutcome> outcome;
  while (!outcome) {
    auto m = gui_rx.next(30s);
    ASSERT_TRUE(m.has_value());
    if (const auto* f = gui::message_as<msg::UploadFinished>(*m)) outcome = *f->result;
  }
  // Assigning an empty sender drops the real one and closes the channel; without this the join
  // below would not return.
  tx = tavro_core::base::Sender<gui::UploadJob>();
  loop.join();
  EXPECT_EQ(outcome->known, 1u);
  EXPECT_EQ(outcome->uploaded, 1u);
  EXPECT_EQ(gui::upload_status_text(*outcome), "Upload done: 1 uploaded, 1 already on the server");
  ASSERT_EQ(endpoint.queries().size(), 1u);
  EXPECT_NE(endpoint.queries()[0].find("new.flac"), std::string::npos);
}

}  // namespace
}  // namespace tavro_test
