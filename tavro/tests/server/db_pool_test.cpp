/*
 * Opens pools over a temporary database file and checks how connections are handed out. acquire()
 * locks a connection's mutex through the caller's unique_lock, so whoever owns that lock has the
 * connection until it is released. Each pool starts from a connection that open_db has already
 * made, and DbPool::open uses a path to add the others. The threaded tests join their threads
 * before they judge the results.
 */
#include "server/db_pool.h"

#include "library/db/error.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavro::server {
namespace {

namespace library = tavro_core::library;

std::shared_ptr<DbPool> open_pool(const tavro_test::TempDir& tmp, std::size_t size) {
  auto first = library::open_db(tmp / "library.db");
  // ASSERT macros need a function returning void, so a failure is recorded here and passed on as
  // null, which callers stop on with ASSERT_TRUE(pool).
  EXPECT_TRUE(first);
  if (!first) return nullptr;
  auto pool = DbPool::open(std::move(first->db), tmp / "library.db", size);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // pool that opened.
  EXPECT_TRUE(pool) << library::to_string(pool.error());
  return pool ? *pool : nullptr;
}

TEST(DbPool, TakesTheLowestFreeConnection) {
  tavro_test::TempDir tmp;
  const auto pool = open_pool(tmp, 3);
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->size(), 3u);

  // Declared after the pool, so the locks are released before the mutexes they refer to can go
  // away.
  std::array<std::unique_lock<std::mutex>, 3> held;
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(&pool->acquire(held[i]), &pool->at(i));
    EXPECT_TRUE(held[i].owns_lock());
    EXPECT_EQ(held[i].mutex(), &pool->at(i).mutex);
  }
  // With 0 and 2 still held, 1 is the only free connection.
  held[1].unlock();
  std::unique_lock<std::mutex> again;
  EXPECT_EQ(&pool->acquire(again), &pool->at(1));
}

TEST(DbPool, AWaiterGetsAConnectionOnceOneIsFree) {
  tavro_test::TempDir tmp;
  const auto pool = open_pool(tmp, 2);
  ASSERT_TRUE(pool);
  std::vector<std::unique_lock<std::mutex>> busy;
  // Locks the mutexes directly, without acquire(), so the waiter finds nothing free.
  for (std::size_t i = 0; i < pool->size(); ++i) busy.emplace_back(pool->at(i).mutex);

  bool owned = false;
  bool answers = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock;
    PooledDb& got = pool->acquire(lock);
    owned = lock.owns_lock() && lock.mutex() == &got.mutex;
    answers = got.db.exec("SELECT 1").has_value();
  });
  // Most likely queued by now; either way it must end up with one of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  busy.clear();
  waiter.join();
  EXPECT_TRUE(owned);
  EXPECT_TRUE(answers);
}

// Threads outnumbering the connections: no connection is ever in two hands.
TEST(DbPool, NoConnectionIsSharedUnderLoad) {
  tavro_test::TempDir tmp;
  const auto pool = open_pool(tmp, 2);
  ASSERT_TRUE(pool);
  std::array<std::atomic<int>, 2> users{};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock<std::mutex> lock;
        PooledDb& got = pool->acquire(lock);
        const std::size_t index = &got == &pool->at(0) ? 0 : 1;
        // fetch_add returns the count before the addition: 0 means this thread is alone, 1 that
        // another holds the same connection.
        if (users[index].fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        // Must come before the lock is released at the end of the scope, or the next owner could
        // count an overlap that never happened.
        users[index].fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

// The extra connections never create the file: a missing one is an error.
TEST(DbPool, ExtraConnectionsNeedTheFile) {
  tavro_test::TempDir tmp;
  auto first = library::open_db(tmp / "library.db");
  ASSERT_TRUE(first);
  const auto pool = DbPool::open(std::move(first->db), tmp / "elsewhere.db", 2);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind, library::DbErrorKind::Io);
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere.db"));
}

}  // namespace
}  // namespace tavro::server
