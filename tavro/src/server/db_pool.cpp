/*
 * Lends out database connections under their own mutexes and gives memory back once use dies down.
 * acquire tries each connection without waiting before it blocks on one, and raises a use counter
 * that release_after_bursts samples to tell a burst from quiet. The counters are relaxed because
 * they guard no data; the mutexes do that.
 */
#include "server/db_pool.h"

#include "server/threads.h"

#include <malloc.h>

#include <cassert>
#include <chrono>
#include <thread>
#include <utility>

namespace tavro::server {

namespace library = tavro_core::library;

DbPool::DbPool(std::vector<library::LibraryDb> connections) {
  assert(!connections.empty());
  connections_.reserve(connections.size());
  // A mutex cannot be moved, so each connection gets a heap object, whose address also stays fixed
  // for the references handed out.
  for (auto& db : connections) connections_.push_back(std::make_unique<PooledDb>(std::move(db)));
}

std::expected<std::shared_ptr<DbPool>, library::DbError> DbPool::open(library::LibraryDb first,
                                                                      const std::filesystem::path& path,
                                                                      std::size_t size) {
  std::vector<library::LibraryDb> connections;
  connections.reserve(size);
  connections.push_back(std::move(first));
  while (connections.size() < size) {
    auto more = open_existing_db(path);
    if (!more) return std::unexpected(std::move(more.error()));
    connections.push_back(std::move(*more));
  }
  return std::make_shared<DbPool>(std::move(connections));
}

PooledDb& DbPool::acquire(std::unique_lock<std::mutex>& lock) {
  assert(!lock.owns_lock());
  uses_.fetch_add(1, std::memory_order_relaxed);
  for (auto& connection : connections_) {
    std::unique_lock attempt(connection->mutex, std::try_to_lock);
    if (attempt.owns_lock()) {
      lock = std::move(attempt);
      return *connection;
    }
  }
  // Spread the waiters, so one long method does not hold up every one of them.
  PooledDb& queued = *connections_[next_wait_.fetch_add(1, std::memory_order_relaxed) % connections_.size()];
  // With three connections, successive waiters queue on 0, 1, 2, then 0 again. A waiter stays with
  // its pick even when another connection frees up first.
  lock = std::unique_lock(queued.mutex);
  return queued;
}

void DbPool::release_after_bursts(const std::atomic<bool>& stop) {
  constexpr auto kStep = std::chrono::milliseconds(250);
  constexpr int kQuietSteps = 4;
  std::uint64_t seen = uses_.load(std::memory_order_relaxed);
  int quiet = 0;
  bool used = false;
  while (!stop.load()) {
    // A raised stop is noticed up to one step late.
    std::this_thread::sleep_for(kStep);
    const std::uint64_t now = uses_.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      used = true;
      quiet = 0;
      continue;
    }
    // Four unchanged samples of 250 ms make the quiet second. Clearing used afterwards keeps an
    // idle server from trimming again until the next acquire.
    if (!used || ++quiet < kQuietSteps) continue;
    used = false;
    for (auto& connection : connections_) {
      // A connection in use is left alone; its burst ends later.
      std::unique_lock attempt(connection->mutex, std::try_to_lock);
      if (attempt.owns_lock()) library::release_idle_memory(connection->db);
    }
    malloc_trim(0);
  }
}

}  // namespace tavro::server
