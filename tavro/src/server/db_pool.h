#pragma once
// The API methods' connections to library.db: a fixed set made at start,
// each behind its own mutex, so methods on different API threads read at
// once (the file is in WAL mode; writers wait on SQLite's busy time-out).
//
// Thread model: the set never changes after construction; any thread takes
// a connection with acquire and owns it while its lock is held. A thread
// holds at most one connection's lock at a time, so the connections need no
// order among themselves. Lock order in the server: a connection's mutex
// first, then a registry's or the login cache's, never the reverse.

#include "library/db/db.h"

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace tavro::server {

struct PooledDb {
  explicit PooledDb(tavro_core::library::LibraryDb connection) : db(std::move(connection)) {}
  std::mutex mutex;  // protects db; held for a whole API method, sign-in included
  tavro_core::library::LibraryDb db;
};

class DbPool {
 public:
  // At least one connection.
  explicit DbPool(std::vector<tavro_core::library::LibraryDb> connections);

  // `first` as library::open_db left it (migrated, perhaps started afresh),
  // and `size - 1` more connections to `path` opened as the background
  // threads open theirs (never moving the file aside nor creating it).
  // Fails with the first connection that could not be opened.
  static std::expected<std::shared_ptr<DbPool>, tavro_core::library::DbError> open(
      tavro_core::library::LibraryDb first, const std::filesystem::path& path, std::size_t size);

  // Locks a connection into `lock`, which holds nothing on entry, and
  // answers it. The lowest-numbered free connection is taken, so a quiet
  // server keeps to one connection and the lists it has kept; when every
  // one is busy, the caller queues on one chosen in turn.
  PooledDb& acquire(std::unique_lock<std::mutex>& lock);

  std::size_t size() const { return connections_.size(); }

  // Runs until `stop` is raised: about a second after the last method of a
  // burst, gives back what the free connections hold of the file
  // (library::release_idle_memory) and the allocator's free memory.
  void release_after_bursts(const std::atomic<bool>& stop);
  // For tests and tools that hold a connection on purpose.
  PooledDb& at(std::size_t index) { return *connections_.at(index); }

 private:
  std::vector<std::unique_ptr<PooledDb>> connections_;  // fixed after construction; never empty
  std::atomic<std::size_t> next_wait_{0};  // the connection the next caller finding all busy queues on
  std::atomic<std::uint64_t> uses_{0};     // connections handed out so far
};

}  // namespace tavro::server
