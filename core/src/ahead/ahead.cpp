/*
 * Runs the lookups worker with an owner who can end it. start makes a channel and a stop flag,
 * then returns a sender for songs and a handle for the thread. run takes requests in turn and
 * fills the database-backed cache, reading the flag between steps. stop raises that flag, wakes
 * the thread through the same channel and waits for it up to a limit.
 */
#include "ahead/ahead.h"

#include "base/log.h"
#include "base/thread.h"
#include "info/info_lookup.h"
#include "library/db/db.h"
#include "lyrics/lyrics_find.h"

#include <chrono>

namespace tavro_core::ahead {

namespace {
constexpr std::string_view kTarget = "tavro_core::ahead";
constexpr auto kWaitLimit = std::chrono::seconds(60);
}  // namespace

void run(base::Receiver<AheadRequest> requests, const std::filesystem::path& db_path,
         std::shared_ptr<lookup::LyricsClient> lyrics_client, std::shared_ptr<lookup::LookupClient> info_client,
         const std::atomic<bool>& stop) {
  auto opened = library::open_db(db_path);
  if (!opened) {
    log::error(kTarget, "lookups: {}: {}; none ahead of time", db_path.string(), library::to_string(opened.error()));
    return;
  }
  DbLookupCache cache(opened->db);
  while (auto request = requests.recv()) {
    // Requests still queued when the flag goes up are abandoned, not worked through.
    if (stop) return;
    // The queue may have waited: a client may have found the song meanwhile.
    // find looks at the song's own file and tags before asking anyone.
    if (request->lyrics && lyrics_client && lyrics::needs_lookup(request->song, cache)) {
      (void)lyrics::find(request->path, request->song, cache, lyrics_client.get(), kWaitLimit);  // its effect is the cache
    }
    // The lyrics step may have used much of its 60 seconds, so a stop raised meanwhile skips the
    // information lookup.
    if (stop) return;
    if (request->info && info_client && info::needs_lookup(request->song, cache)) {
      (void)info::lookup_song_info(request->song, cache, info_client.get(), kWaitLimit);  // likewise
    }
  }
}

bool LookAheadThread::stop(std::chrono::milliseconds limit) {
  // A moved-from handle, or one already stopped, has no thread to wait for; the destructor relies
  // on this after an explicit stop.
  if (!thread_) return true;
  // Raised before the wake request: in the other order the thread could take that request, see no
  // stop and wait in recv again.
  flag_->store(true);
  // A full queue means the thread is busy, and it looks at the flag next.
  if (wake_) (void)wake_->try_send(AheadRequest{});
  // Dropping this sender alone wouldn't end the loop, since copies of LookAhead may still hold the
  // channel open.
  wake_.reset();
  const bool ended = thread_->join_for(limit);
  thread_.reset();
  return ended;
}

std::expected<StartedLookAhead, std::string> LookAhead::start(const std::filesystem::path& db_path,
                                                              std::shared_ptr<lookup::LyricsClient> lyrics,
                                                              std::shared_ptr<lookup::LookupClient> info) {
  auto [sender, receiver] = base::channel<AheadRequest>(kQueueSlots);
  // Shared by the handle and the thread's closure, so a thread let go after the limit still reads
  // a live flag.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto thread = persist::WorkerThread::start(
      "tavro-lookups", [receiver = std::make_shared<base::Receiver<AheadRequest>>(std::move(receiver)), db_path,
                        lyrics = std::move(lyrics), info = std::move(info), flag]() mutable {
        run(std::move(*receiver), db_path, std::move(lyrics), std::move(info), *flag);
      });
  if (!thread) return std::unexpected(thread.error());
  return StartedLookAhead{LookAhead(sender), LookAheadThread(std::move(flag), sender, std::move(*thread))};
}

void LookAhead::send(const lookup::SongQuery& song, const std::filesystem::path& path, bool lyrics, bool info) const {
  if (!lyrics && !info) return;
  const auto refused = sender_.try_send(AheadRequest{song, path, lyrics, info});
  if (refused == base::SendError::Disconnected) log::warn(kTarget, "lookups ahead of time stopped");
}

}  // namespace tavro_core::ahead
