#pragma once
// Lookups ahead of time on the server: songs that start streaming are
// queued for the "tavro-lookups" thread, which warms their lyrics and
// information in the lookups cache while they play. Queueing never blocks.

#include "base/channel.h"
#include "lookup/client.h"
#include "lookup/lrclib.h"
#include "lookup/song_query.h"
#include "settings/worker_handle.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tavro_core::ahead {

inline constexpr std::size_t kQueueSlots = 64;

struct AheadRequest {
  lookup::SongQuery song;
  std::filesystem::path path;  // the song file, for its own lyrics files
  bool lyrics = false;
  bool info = false;
};

// The thread's body: opens its own connection to the database at `db_path`
// and handles the requests one at a time, in order, until every sender is
// gone or `stop` is raised (looked at before each song's lyrics and its
// information, so a step under way finishes).
void run(base::Receiver<AheadRequest> requests, const std::filesystem::path& db_path,
         std::shared_ptr<lookup::LyricsClient> lyrics, std::shared_ptr<lookup::LookupClient> info,
         const std::atomic<bool>& stop);

class LookAhead;

// The owner's handle of "tavro-lookups". Its thread must end before the
// process does: the web clients it is inside use the process's statics.
class LookAheadThread {
 public:
  // A moved-from handle holds nothing (a moved-from optional would still
  // claim the thread).
  LookAheadThread(LookAheadThread&& other) noexcept
      : flag_(std::move(other.flag_)),
        wake_(std::exchange(other.wake_, std::nullopt)),
        thread_(std::exchange(other.thread_, std::nullopt)) {}
  LookAheadThread& operator=(LookAheadThread&&) noexcept = delete;
  ~LookAheadThread() { stop(persist::kWorkerJoinLimit); }

  // Raises the stop flag, wakes the thread and waits at most `limit` for
  // it; true once it has ended. A thread still inside a lookup by then is
  // let go, and the process should end without its static destructors.
  bool stop(std::chrono::milliseconds limit);

 private:
  friend class LookAhead;
  LookAheadThread(std::shared_ptr<std::atomic<bool>> flag, base::Sender<AheadRequest> wake,
                  persist::WorkerThread thread)
      : flag_(std::move(flag)), wake_(std::move(wake)), thread_(std::move(thread)) {}

  std::shared_ptr<std::atomic<bool>> flag_;
  std::optional<base::Sender<AheadRequest>> wake_;  // sends the empty request a waiting thread wakes to
  std::optional<persist::WorkerThread> thread_;
};

struct StartedLookAhead;

// The sending end; any thread may send.
class LookAhead {
 public:
  explicit LookAhead(base::Sender<AheadRequest> sender) : sender_(std::move(sender)) {}

  // Starts "tavro-lookups" with a queue of 64 slots.
  static std::expected<StartedLookAhead, std::string> start(const std::filesystem::path& db_path,
                                                            std::shared_ptr<lookup::LyricsClient> lyrics,
                                                            std::shared_ptr<lookup::LookupClient> info);

  // Queues the song when a flag is set; a full queue drops it silently, a
  // stopped thread drops it with a warning.
  void send(const lookup::SongQuery& song, const std::filesystem::path& path, bool lyrics, bool info) const;

 private:
  base::Sender<AheadRequest> sender_;
};

struct StartedLookAhead {
  LookAhead sender;
  LookAheadThread thread;
};

}  // namespace tavro_core::ahead
