#pragma once
// The web lookups that requests start (a song's information, or its lyrics
// from LRCLIB), so that no API thread waits for the web: a fixed handful of
// "tavro-info" threads fed by a bounded queue, so many clients asking about
// many songs cannot pile up threads that sleep on the web services' turns.
// A lookup already queued or running is not queued again; a full queue
// takes nothing (the client asks again later).
//
// Threads: any thread submits. stop (or the destructor) ends the workers
// after the lookup in hand; they must end before the process does, since
// the web clients use the process's statics.

#include "base/channel.h"
#include "library/db/lookup_cache.h"
#include "lookup/client.h"
#include "lookup/lrclib.h"
#include "lookup/song_query.h"
#include "server/db_pool.h"
#include "settings/worker_handle.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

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

// One lookup: the song's information when `info` is set, else its lyrics
// beside `file` or from LRCLIB.
struct WebJob {
  tavro_core::lookup::SongQuery song;
  std::shared_ptr<DbPool> db;
  std::shared_ptr<tavro_core::lookup::LookupClient> info;
  std::shared_ptr<tavro_core::lookup::LyricsClient> lyrics;
  std::filesystem::path file;
};

class WebLookups {
 public:
  static constexpr std::size_t kThreads = 4;
  static constexpr std::size_t kQueueSlots = 32;

  WebLookups();
  WebLookups(const WebLookups&) = delete;
  WebLookups& operator=(const WebLookups&) = delete;
  ~WebLookups() { stop(tavro_core::persist::kWorkerJoinLimit); }

  // Queues the lookup; the threads start with the first. A thread
  // that cannot start is logged ("info: cannot start a lookup: …").
  void submit(WebJob job);
  // Threads started so far.
  std::size_t threads() const;
  // Whether a lookup is queued or running (tests wait for quiet).
  bool busy() const;
  // Takes no more lookups, drops the queued ones and waits at most `limit`
  // for the workers; true once all have ended. Workers still inside a
  // lookup are let go, and the process should end without its static
  // destructors.
  bool stop(std::chrono::milliseconds limit);

 private:
  struct Shared {
    std::mutex receive_mutex;  // one worker at a time waits on the receiver
    tavro_core::base::Receiver<WebJob> receiver;
    std::mutex keys_mutex;                   // protects keys
    std::unordered_set<std::string> keys;    // lookups queued or running, by kind and song key
    std::atomic<bool> stopping{false};
  };
  static void work(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  tavro_core::base::Sender<WebJob> sender_;
  mutable std::mutex start_mutex_;  // protects started_, stopped_ and workers_
  std::size_t started_ = 0;
  bool stopped_ = false;
  std::vector<tavro_core::persist::WorkerThread> workers_;
};

}  // namespace tavro::server
