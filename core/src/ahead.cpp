/*
 * Keeps one background worker that fills the database-backed lookups cache with lyrics and
 * information for songs sent to it. start makes a bounded channel, gives the receiving end to a
 * detached thread that sits in run, and returns the sending end. send hands over a copy of the
 * song and path without waiting, and run repeats the cache test when it gets to the request.
 */
#include "ahead.h"

#include "base/log.h"
#include "base/thread.h"
#include "info_lookup.h"
#include "library/db.h"
#include "lyrics_find.h"

#include <chrono>

namespace tavro_core::ahead {

namespace {
constexpr std::string_view kTarget = "tavro_core::ahead";
constexpr auto kWaitLimit = std::chrono::seconds(60);
}  // namespace

void run(base::Receiver<AheadRequest> requests, const std::filesystem::path& db_path,
         std::shared_ptr<lookup::LyricsClient> lyrics_client, std::shared_ptr<lookup::LookupClient> info_client) {
  auto opened = library::open_db(db_path);
  // When the database can't be opened, run returns and its receiver goes with it, so later calls
  // to send find the channel disconnected and log the warning there.
  if (!opened) {
    log::error(kTarget, "lookups: {}: {}; none ahead of time", db_path.string(), library::to_string(opened.error()));
    return;
  }
  // Declared after opened, so the cache is destroyed before the connection it was built on.
  DbLookupCache cache(opened->db);
  while (auto request = requests.recv()) {
    // The queue may have waited: a client may have found the song meanwhile.
    // find looks at the song's own file and tags before asking anyone.
    if (request->lyrics && lyrics_client && lyrics::needs_lookup(request->song, cache)) {
      (void)lyrics::find(request->path, request->song, cache, lyrics_client.get(), kWaitLimit);  // its effect is the cache
    }
    // Tested apart from the lyrics: a request with both flags set can make two lookups, each given
    // its own 60 seconds.
    if (request->info && info_client && info::needs_lookup(request->song, cache)) {
      (void)info::lookup_song_info(request->song, cache, info_client.get(), kWaitLimit);  // likewise
    }
  }
}

std::expected<LookAhead, std::string> LookAhead::start(const std::filesystem::path& db_path,
                                                       std::shared_ptr<lookup::LyricsClient> lyrics,
                                                       std::shared_ptr<lookup::LookupClient> info) {
  auto [sender, receiver] = base::channel<AheadRequest>(kQueueSlots);
  auto thread = base::NamedThread::start(
      "tavro-lookups", [receiver = std::make_shared<base::Receiver<AheadRequest>>(std::move(receiver)), db_path,
                        lyrics = std::move(lyrics), info = std::move(info)]() mutable {
        run(std::move(*receiver), db_path, std::move(lyrics), std::move(info));
      });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return LookAhead(std::move(sender));
}

void LookAhead::send(const lookup::SongQuery& song, const std::filesystem::path& path, bool lyrics, bool info) const {
  if (!lyrics && !info) return;
  const auto refused = sender_.try_send(AheadRequest{song, path, lyrics, info});
  if (refused == base::SendError::Disconnected) log::warn(kTarget, "lookups ahead of time stopped");
}

}  // namespace tavro_core::ahead
