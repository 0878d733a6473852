#include "settings/saver.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavro_core::persist {
namespace {

using namespace std::chrono_literals;
using tavro_test::TempDir;
using tavro_test::write_file;

// Long enough that a test never sees it pass.
constexpr std::chrono::milliseconds kForever = std::chrono::hours(1);
// How long a test waits for something that should happen soon.
constexpr std::chrono::milliseconds kPatience{10000};

SessionState snapshot(std::uint32_t n) {
  SessionState s;
  s.version = n;
  return s;
}

// Stands in for the file write: remembers which snapshots were written.
class Writes {
 public:
  void record(const SessionState& state) {
    {
      std::lock_guard lock(mutex_);
      written_.push_back(state.version);
    }
    changed_.notify_all();
  }

  // Waits until at least `count` writes happened.
  bool reach(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return written_.size() >= count; });
  }

  std::vector<std::uint32_t> list() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;  // protects written_
  std::condition_variable changed_;
  std::vector<std::uint32_t> written_;
};

// The saver's loop on a thread of the test, over a channel the test feeds.
class Coalescing {
 public:
  explicit Coalescing(std::chrono::milliseconds quiet) {
    auto [sender, receiver] = base::channel<SessionState>();
    sender_ = std::move(sender);
    thread_ = std::thread([this, quiet, receiver = std::move(receiver)]() mutable {
      coalesce_snapshots(receiver, quiet, [this](const SessionState& s) { writes_.record(s); });
    });
  }
  ~Coalescing() { close(); }

  void send(std::uint32_t n) { ASSERT_FALSE(sender_.send(snapshot(n))); }
  // Closes the channel and waits for the loop to return.
  void close() {
    sender_ = {};
    if (thread_.joinable()) thread_.join();
  }
  Writes& writes() { return writes_; }

 private:
  Writes writes_;
  base::Sender<SessionState> sender_;
  std::thread thread_;
};

TEST(SaverLoop, SnapshotsCloseTogetherGiveOneWriteOfTheLast) {
  Coalescing saver(300ms);
  saver.send(1);
  saver.send(2);
  ASSERT_TRUE(saver.writes().reach(1));
  saver.close();
  // Nothing was pending at the close, so nothing more was written.
  EXPECT_EQ(saver.writes().list(), (std::vector<std::uint32_t>{2}));
}

TEST(SaverLoop, OneWritePerPause) {
  Coalescing saver(300ms);
  saver.send(1);
  ASSERT_TRUE(saver.writes().reach(1));
  saver.send(2);
  saver.send(3);
  ASSERT_TRUE(saver.writes().reach(2));
  saver.close();
  EXPECT_EQ(saver.writes().list(), (std::vector<std::uint32_t>{1, 3}));
}

TEST(SaverLoop, SteadySnapshotsPostponeTheWriteUntilTheyPause) {
  Coalescing saver(1000ms);
  // Each one restarts the quiet period, for longer than one period in all.
  for (std::uint32_t n = 1; n <= 75; ++n) {
    saver.send(n);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(saver.writes().list().empty());
  ASSERT_TRUE(saver.writes().reach(1));
  saver.close();
  EXPECT_EQ(saver.writes().list(), (std::vector<std::uint32_t>{75}));
}

TEST(SaverLoop, CloseWritesThePendingSnapshotAtOnce) {
  Coalescing saver(kForever);
  saver.send(1);
  saver.send(2);
  saver.send(3);
  // Returns only after the write; with the quiet period waited out, never.
  saver.close();
  EXPECT_EQ(saver.writes().list(), (std::vector<std::uint32_t>{3}));
}

TEST(SaverLoop, CloseWithNothingPendingWritesNothing) {
  Coalescing saver(kForever);
  saver.close();
  EXPECT_TRUE(saver.writes().list().empty());
}

// The real saver thread and file.
class SaverTest : public ::testing::Test {
 protected:
  SaveErrorCallback on_error() {
    return [this](const std::error_code& error) {
      char name[16] = {};
      (void)pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(mutex_);
        errors_.push_back(error.message());
        error_threads_.push_back(name);
      }
      changed_.notify_all();
    };
  }

  bool errors_reach(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return errors_.size() >= count; });
  }

  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

  // Waits until the file exists and loads as `expected`.
  bool file_becomes(const std::filesystem::path& path, const SessionState& expected) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(path) && load_session(path).first == expected) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir temp_;
  std::mutex mutex_;  // protects errors_, error_threads_
  std::condition_variable changed_;
  std::vector<std::string> errors_;
  std::vector<std::string> error_threads_;
};

TEST_F(SaverTest, WritesAfterAPauseAndTheLastSnapshotBeforeTheCloseReturns) {
  const auto path = temp_ / "state" / "state.toml";
  SessionState first = snapshot(1);
  first.queue = {"/music/a.flac"};
  SessionState last = first;
  last.queue.push_back("/music/b.flac");
  last.current = 1;

  auto handle = spawn_saver(path, on_error(), 100ms);
  ASSERT_TRUE(handle.has_thread());
  ASSERT_TRUE(handle.send(first));
  ASSERT_TRUE(file_becomes(path, first));
  ASSERT_TRUE(handle.send(last));
  EXPECT_TRUE(handle.close());
  EXPECT_EQ(load_session(path).first, last);
  EXPECT_TRUE(errors().empty());
  // Nothing takes snapshots any more.
  EXPECT_FALSE(handle.send(first));
}

TEST_F(SaverTest, DroppingTheHandleWritesAtOnce) {
  const auto path = temp_ / "state.toml";
  {
    auto handle = spawn_saver(path, on_error(), kForever);
    ASSERT_TRUE(handle.send(snapshot(5)));
  }
  EXPECT_EQ(load_session(path).first, snapshot(5));
}

TEST_F(SaverTest, FailedWriteIsReportedOnTheSaverThreadAndTheNextOneWorks) {
  // A file where the folder should be: the write cannot make the folder.
  write_file(temp_ / "blocker", "x");
  const auto path = temp_ / "blocker" / "state.toml";
  auto handle = spawn_saver(path, on_error(), 50ms);
  ASSERT_TRUE(handle.send(snapshot(1)));
  ASSERT_TRUE(errors_reach(1));
  EXPECT_FALSE(errors().front().empty());

  std::filesystem::remove(temp_ / "blocker");
  ASSERT_TRUE(handle.send(snapshot(2)));
  EXPECT_TRUE(handle.close());
  EXPECT_EQ(load_session(path).first, snapshot(2));
  EXPECT_EQ(errors().size(), 1u);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(error_threads_, (std::vector<std::string>{"tavro-saver"}));
}

TEST_F(SaverTest, PathThatIsNotUnicodeIsReportedAndNothingIsWritten) {
  const auto path = temp_ / "state.toml";
  SessionState state;
  state.queue = {"/music/\xff.flac"};
  auto handle = spawn_saver(path, on_error(), kForever);
  ASSERT_TRUE(handle.send(state));
  EXPECT_TRUE(handle.close());
  EXPECT_EQ(errors(), (std::vector<std::string>{"path contains invalid UTF-8 characters"}));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WorkerThread, WaitsForABodyThatThrows) {
  auto thread = WorkerThread::start("tavro-test", [] { throw std::runtime_error("broken"); });
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->join_for(kPatience));
}

TEST(WorkerThread, HandleGivesUpOnAStuckWorkerWithinItsLimit) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto ended = std::make_shared<std::promise<void>>();
  auto ended_future = ended->get_future();
  auto channel = base::channel<int>();
  auto thread = WorkerThread::start("tavro-test", [released, ended] {
    released.wait();
    ended->set_value();
  });
  ASSERT_TRUE(thread);
  WorkerHandle<int> handle(std::move(channel.first), std::move(*thread), 20ms);
  EXPECT_FALSE(handle.close());
  // The worker runs on without its handle and lets itself go when it ends.
  release.set_value();
  EXPECT_EQ(ended_future.wait_for(kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace tavro_core::persist
