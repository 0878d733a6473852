/*
 * Runs real threads through `NamedThread` and checks their OS names, what happens to exceptions
 * that leave the body, and when a handle joins. The tests lean on handle lifetime: an inner scope
 * ends, the handle joins, and only then is a variable the thread wrote read back. `CapturedLog`
 * takes over the process-wide log sink while it lives, so log output can be compared after the
 * threads were joined.
 */
#include "base/thread.h"

#include "base/log.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavro_core::base {
namespace {

using namespace std::chrono_literals;

// The "tavro-" prefix goes only when the full name does not fit: 16 bytes in "tavro-1234567890"
// become the 10 after the prefix. If the rest is still too long it is cut, as with the 18 bytes of
// "open-next-and-more", which end at 15.
TEST(Thread, OsNameKeepsFifteenBytes) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"tavro-config-watch", "config-watch"},
      {"tavro-engine", "tavro-engine"},
      {"tavro-123456789", "tavro-123456789"},  // exactly 15 keeps its prefix
      {"tavro-1234567890", "1234567890"},
      {"tavro-open-next-and-more", "open-next-and-m"},
      {"a-very-long-worker-name", "a-very-long-wor"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_thread_name(c.name), c.expected);
  }
}

// Records what reaches the log while a test runs.
class CapturedLog {
 public:
  CapturedLog() {
    log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      records_.push_back({level, std::string(target), std::string(message)});
    });
  }
  // The sink holds `this`, so it has to be taken out before the members go; a later log call would
  // otherwise use a dead object.
  ~CapturedLog() { log::set_sink(nullptr); }

  struct Record {
    log::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;  // protects records_
  std::vector<Record> records_;
};

TEST(Thread, RunsUnderItsOsName) {
  std::string seen;
  {
    // The handle lives in an inner scope whose end joins the thread. That makes the read of `seen`
    // after the scope free of a race.
    auto thread = NamedThread::start("tavro-config-watch", [&] {
      // Fifteen bytes of name and the terminating null, the size Linux uses for thread names.
      char name[16] = {};
      ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
      seen = name;
    });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    EXPECT_EQ(thread->name(), "tavro-config-watch");
  }
  EXPECT_EQ(seen, "config-watch");
}

TEST(Thread, CatchesAndLogsWhatEscapesTheBody) {
  CapturedLog captured;
  {
    auto failing = NamedThread::start("tavro-test", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(failing.has_value());
    auto odd = NamedThread::start("tavro-odd", [] { throw 42; });
    ASSERT_TRUE(odd.has_value());
    failing->join();
    odd->join();
  }
  auto records = captured.records();
  ASSERT_EQ(records.size(), 2U);
  // The two threads may log in either order. Sorting by message puts "tavro-odd" before
  // "tavro-test", so the indexes below are fixed.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.message < b.message; });
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "tavro_core::thread");
  EXPECT_EQ(records[0].message, "thread tavro-odd failed");
  EXPECT_EQ(records[1].level, log::Level::Error);
  EXPECT_EQ(records[1].message, "thread tavro-test failed: boom");
}

TEST(Thread, HandleJoinsWhenDestroyedOrReplaced) {
  std::atomic<int> finished{0};
  auto slow = [&] {
    std::this_thread::sleep_for(30ms);
    ++finished;
  };
  {
    auto first = NamedThread::start("tavro-a", slow);
    ASSERT_TRUE(first.has_value());
    auto second = NamedThread::start("tavro-b", slow);
    ASSERT_TRUE(second.has_value());
    *first = std::move(*second);  // joins "tavro-a" before taking "tavro-b"
    // At least one, not exactly one: "tavro-b" sleeps at the same time as "tavro-a" and may have
    // finished too.
    EXPECT_GE(finished.load(), 1);
    EXPECT_EQ(first->name(), "tavro-b");
    EXPECT_FALSE(second->joinable());
  }
  EXPECT_EQ(finished.load(), 2);
}

// A thread may end up destroying its own handle (its owner went away from
// inside it); that must neither deadlock nor terminate the program.
TEST(Thread, HandleDestroyedOnItsOwnThread) {
  // Shared with the thread, so the optional outlives whichever side lets go of it last.
  auto holder = std::make_shared<std::optional<NamedThread>>();
  std::promise<void> handed_over;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto thread = NamedThread::start("tavro-self", [holder, ready = handed_over.get_future().share(), done] {
    // Waits until the handle sits in `holder`. Without this the reset could find an empty optional
    // or race with the `emplace` below.
    ready.wait();
    holder->reset();
    done->set_value();
  });
  ASSERT_TRUE(thread.has_value());
  holder->emplace(std::move(*thread));
  handed_over.set_value();
  // A bounded wait turns a deadlock in the handle's destructor into a failed test instead of a
  // hang.
  EXPECT_EQ(finished.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tavro_core::base
