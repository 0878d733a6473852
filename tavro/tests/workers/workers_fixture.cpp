/*
 * Builds the surroundings the library worker tests run in and reads back what the workers did. One
 * tagged FLAC is made per test suite and then copied or hard-linked into folder trees, while each
 * test has its own temporary folder, database and library thread. The thread's messages go through
 * a channel to the recorder, whose waiting calls take them in order and discard those they were
 * not asked for. A test that awaits two kinds of result must therefore ask for them in the order
 * they arrive. Results can also be checked in the database over a separate connection.
 */
#include "workers_fixture.h"

#include "library/db/db.h"

#include <memory>
#include <stdexcept>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace gui = tavro::gui;

// Holds a folder only between the suite's set-up and tear-down; outside that span the pointer is
// null and fixture() must not be called.
std::unique_ptr<TempDir>& fixtures() {
  static std::unique_ptr<TempDir> dir;
  return dir;
}

}  // namespace

// The lambda assigns rx_ while sender_ is being initialized, which works only because rx_ is
// declared before sender_.
Recorder::Recorder() : sender_([this] {
  auto [tx, rx] = tavro_core::base::channel<gui::Message>();
  rx_ = std::move(rx);
  return gui::GuiSender(std::move(tx), nullptr);
}()) {}

std::optional<gui::Message> Recorder::next(std::chrono::milliseconds limit) {
  auto message = rx_.recv_for(limit);
  if (message) last_at = std::chrono::steady_clock::now();
  return message;
}

std::optional<gui::Message> Recorder::until(std::chrono::milliseconds limit,
                                           const std::function<bool(const gui::Message&)>& wanted) {
  // The deadline is fixed once, so a stream of progress messages cannot stretch the wait: with a
  // limit of 60 s and 25 s gone, the next call gets 35 s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the remainder is negative and is raised to 0.
    auto message = next(std::max(left, std::chrono::milliseconds(0)));
    if (!message) return std::nullopt;
    if (const auto* p = gui::message_as<gui::msg::ScanProgress>(*message)) progress.push_back(*p->progress);
    if (wanted(*message)) return message;
  }
}

gui::LibraryAnswer Recorder::scanned(std::chrono::milliseconds limit) {
  const auto message =
      until(limit, [](const gui::Message& m) { return gui::message_as<gui::msg::LibraryResult>(m) != nullptr; });
  if (!message) {
    ADD_FAILURE() << "no scan result in time";
    // An error answer lets the test go on after the recorded failure.
    return {std::unexpected(std::string("no scan result"))};
  }
  return *gui::message_as<gui::msg::LibraryResult>(*message)->result;
}

gui::ServerSyncReport Recorder::synced(std::chrono::milliseconds limit) {
  const auto message =
      until(limit, [](const gui::Message& m) { return gui::message_as<gui::msg::ServersSynced>(m) != nullptr; });
  if (!message) {
    ADD_FAILURE() << "no server report in time";
    return {};
  }
  return *gui::message_as<gui::msg::ServersSynced>(*message)->report;
}

void WorkersTest::SetUpTestSuite() {
  fixtures() = std::make_unique<TempDir>();
  const std::string d = fixtures()->path().string() + "/";
  // The `||` skips ffmpeg when sox has failed, as there would be no tone to encode.
  if (run("sox -n -b 16 -r 8000 -c 1 " + d + "tone.wav synth 0.1 sine 440 2>/dev/null") != 0 ||
      run("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + d +
          "tone.wav -metadata title=One -metadata artist=Artist -metadata album=Album " + d + "one.flac") != 0) {
    throw std::runtime_error("cannot make the audio fixture");
  }
}

void WorkersTest::TearDownTestSuite() { fixtures().reset(); }

fs::path WorkersTest::fixture() { return fixtures()->path() / "one.flac"; }

void WorkersTest::fill(const fs::path& root, std::size_t count, bool links) {
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i / 50));
    // Each folder is made just before its first file: for a count of 120, at i = 0, 50 and 100,
    // giving d0, d1 and d2.
    if (i % 50 == 0) fs::create_directories(folder);
    const fs::path file = folder / ("t" + std::to_string(i) + ".flac");
    if (links) {
      // Hard links share one content, so writing into one file in place changes all of them and
      // the fixture too.
      fs::create_hard_link(fixture(), file);
    } else {
      fs::copy_file(fixture(), file);
    }
  }
}

void WorkersTest::start(gui::workers::LibraryTimings timings, std::optional<std::chrono::seconds> rescan) {
  auto link = gui::workers::spawn_library_thread({.db_path = tmp_ / "library.db",
                                                  .rescan_every = rescan,
                                                  .gui = gui_.sender(),
                                                  .timings = timings,
                                                  .watcher_builds = builds_});
  ASSERT_TRUE(link) << link.error();
  link_.emplace(std::move(*link));
}

std::int64_t WorkersTest::scalar(const std::string& sql) { return scalar_at(tmp_ / "library.db", sql); }

std::int64_t scalar_at(const fs::path& db_path, const std::string& sql) {
  auto opened = tavro_core::library::open_db(db_path);
  if (!opened) {
    ADD_FAILURE() << "cannot open the database";
    return -1;
  }
  auto stmt = opened->db.prepare_uncached(sql);
  // A statement that yields no row counts as a failure as well.
  if (!stmt || !*stmt->step()) {
    ADD_FAILURE() << sql;
    return -1;
  }
  return *stmt->i64(0);
}

// Set before a test can call start(), so that the thread finds its cache folder inside the test's
// own directory.
void WorkersTest::SetUp() { env_.set("XDG_CACHE_HOME", (tmp_ / "cache").string()); }

void WorkersTest::TearDown() {
  // link_ is empty when a test never started the thread or starting failed.
  if (link_) EXPECT_TRUE(link_->close(std::chrono::seconds(10)));
}

}  // namespace tavro_test
