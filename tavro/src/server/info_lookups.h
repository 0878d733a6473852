#pragma once
// The information lookups that requests start: a fixed handful of
// "tavro-info" threads fed by a bounded queue, so many clients asking about
// many songs cannot pile up threads that sleep on the web services' turns.
// A song already queued or being looked up is not queued again; a full
// queue takes nothing (the client asks again later).
//
// Threads: any thread submits. The workers are not joined: they end once
// the InfoLookups is gone and the lookup in hand has finished.

#include "base/channel.h"
#include "lookup/client.h"
#include "lookup/song_query.h"
#include "lookup_cache.h"
#include "server/db_pool.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace tavro::server {

// The lookups cache over the API's connections: each read or write takes a
// free connection for itself alone, so a lookup never holds one while it
// waits for the web.
class PooledLookupCache final : public tavro_core::LookupCache {
 public:
  explicit PooledLookupCache(DbPool& pool) : pool_(pool) {}
  std::optional<tavro_core::CachedLookup> get(tavro_core::LookupKind kind, std::string_view key) override;
  void put(tavro_core::LookupKind kind, std::string_view key, std::string_view source,
           const std::optional<std::string>& body) override;

 private:
  DbPool& pool_;
};

struct InfoJob {
  tavro_core::lookup::SongQuery song;
  std::shared_ptr<DbPool> db;
  std::shared_ptr<tavro_core::lookup::LookupClient> client;
};

class InfoLookups {
 public:
  static constexpr std::size_t kThreads = 4;
  static constexpr std::size_t kQueueSlots = 32;

  InfoLookups();
  InfoLookups(const InfoLookups&) = delete;
  InfoLookups& operator=(const InfoLookups&) = delete;

  // Queues the song's lookup; the threads start with the first. A thread
  // that cannot start is logged ("info: cannot start a lookup: …").
  void submit(InfoJob job);
  // Threads started so far.
  std::size_t threads() const;
  // Whether a lookup is queued or running (tests wait for quiet).
  bool busy() const;

 private:
  struct Shared {
    std::mutex receive_mutex;  // one worker at a time waits on the receiver
    tavro_core::base::Receiver<InfoJob> receiver;
    std::mutex keys_mutex;                   // protects keys
    std::unordered_set<std::string> keys;    // song keys queued or being looked up
  };
  static void work(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  tavro_core::base::Sender<InfoJob> sender_;
  mutable std::mutex start_mutex_;  // protects started_
  std::size_t started_ = 0;
};

}  // namespace tavro::server
