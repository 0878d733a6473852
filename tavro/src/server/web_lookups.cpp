/*
 * Answers lookup requests in the background: submit puts a song's key in a shared set and queues
 * the job, and a worker runs the lookup for what it leaves in the cache, then takes the key out
 * again. The receiver, the key set and the stop flag sit in one block that each worker co-owns, so
 * a worker that stop has let go can still use them once the WebLookups object is gone. stop closes
 * submit first, then sets the flag, then wakes the waiting workers.
 */
#include "server/web_lookups.h"

#include "base/log.h"
#include "base/thread.h"
#include "info/info_lookup.h"
#include "lyrics/lyrics_find.h"
#include "server/state.h"

#include <chrono>

namespace tavro::server {
namespace {

namespace log = tavro_core::log;
namespace lookup = tavro_core::lookup;
namespace base = tavro_core::base;

constexpr std::string_view kTarget = "tavro::server::subsonic::info";
// The longest wait for a web service's turn within one lookup.
constexpr auto kWaitLimit = std::chrono::seconds(60);

// The prefix keeps the kinds apart, so a song's information and its lyrics can be in hand
// together.
std::string job_key(const WebJob& job) { return (job.info ? "i|" : "l|") + lookup::song_key(job.song); }

}  // namespace

std::shared_ptr<WebLookups> new_web_lookups() { return std::make_shared<WebLookups>(); }

std::optional<tavro_core::CachedLookup> PooledLookupCache::get(tavro_core::LookupKind kind, std::string_view key) {
  std::unique_lock<std::mutex> lock;
  PooledDb& db = pool_.acquire(lock);
  return tavro_core::DbLookupCache(db.db).get(kind, key);
}

void PooledLookupCache::put(tavro_core::LookupKind kind, std::string_view key, std::string_view source,
                            const std::optional<std::string>& body) {
  std::unique_lock<std::mutex> lock;
  PooledDb& db = pool_.acquire(lock);
  tavro_core::DbLookupCache(db.db).put(kind, key, source, body);
}

WebLookups::WebLookups() {
  auto [sender, receiver] = base::channel<WebJob>(kQueueSlots);
  shared_ = std::make_shared<Shared>();
  shared_->receiver = std::move(receiver);
  sender_ = std::move(sender);
}

void WebLookups::work(const std::shared_ptr<Shared>& shared) {
  while (true) {
    std::optional<WebJob> job;
    {
      std::lock_guard lock(shared->receive_mutex);
      job = shared->receiver.recv();
    }
    // The flag is read after the receive, so a job left in the queue at stop is dropped here. The
    // empty jobs stop sends also end here, before their null `db` is used below.
    if (!job || shared->stopping) return;
    std::string key = job_key(*job);
    {
      // Their effect is the cache.
      PooledLookupCache cache(*job->db);
      if (job->info) {
        (void)tavro_core::info::lookup_song_info(job->song, cache, job->info.get(), kWaitLimit);
      } else if (job->lyrics) {
        (void)tavro_core::lyrics::find(job->file, job->song, cache, job->lyrics.get(), kWaitLimit);
      }
    }
    // Done with the pool and the client before the song counts as done.
    job.reset();
    std::lock_guard lock(shared->keys_mutex);
    shared->keys.erase(key);
  }
}

void WebLookups::submit(WebJob job) {
  {
    std::lock_guard lock(start_mutex_);
    if (stopped_) return;
    // Every submit comes through here, so a start that failed is tried again with the next job.
    while (started_ < kThreads) {
      auto thread = tavro_core::persist::WorkerThread::start("tavro-info", [shared = shared_] { work(shared); });
      if (!thread) {
        log::warn(kTarget, "info: cannot start a lookup: {}", thread.error());
        break;
      }
      workers_.push_back(std::move(*thread));
      ++started_;
    }
  }
  std::string key = job_key(job);
  {
    std::lock_guard lock(shared_->keys_mutex);
    // The key goes in before the job is sent: a quick worker could otherwise finish and erase it
    // first, and the late insert would block that song for good.
    if (!shared_->keys.insert(key).second) return;
  }
  if (sender_.try_send(std::move(job))) {
    // Full: nothing was queued, so a later request may queue it.
    std::lock_guard lock(shared_->keys_mutex);
    shared_->keys.erase(key);
  }
}

bool WebLookups::busy() const {
  std::lock_guard lock(shared_->keys_mutex);
  return !shared_->keys.empty();
}

bool WebLookups::stop(std::chrono::milliseconds limit) {
  std::vector<tavro_core::persist::WorkerThread> workers;
  {
    std::lock_guard lock(start_mutex_);
    stopped_ = true;
    // Taken out under the lock, so the joins run without it and a second stop finds no workers.
    workers.swap(workers_);
  }
  shared_->stopping.store(true);
  // A waiting worker wakes to an empty job; a full queue means all are busy
  // and look at the flag next.
  for (std::size_t i = 0; i < workers.size(); ++i) (void)sender_.try_send(WebJob{});
  return tavro_core::persist::join_all_for(workers, limit);
}

std::size_t WebLookups::threads() const {
  std::lock_guard lock(start_mutex_);
  return started_;
}

}  // namespace tavro::server
