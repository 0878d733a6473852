#pragma once
// Lookups ahead of time on the server: songs that start streaming are
// queued for the "tavro-lookups" thread, which warms their lyrics and
// information in the lookups cache while they play. Queueing never blocks.

#include "base/channel.h"
#include "lookup/client.h"
#include "lookup/lrclib.h"
#include "lookup/song_query.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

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
// gone.
void run(base::Receiver<AheadRequest> requests, const std::filesystem::path& db_path,
         std::shared_ptr<lookup::LyricsClient> lyrics, std::shared_ptr<lookup::LookupClient> info);

// The sending end; any thread may send.
class LookAhead {
 public:
  explicit LookAhead(base::Sender<AheadRequest> sender) : sender_(std::move(sender)) {}

  // Starts "tavro-lookups" with a queue of 64 slots; the thread is not
  // joined, it ends when the last LookAhead goes.
  static std::expected<LookAhead, std::string> start(const std::filesystem::path& db_path,
                                                     std::shared_ptr<lookup::LyricsClient> lyrics,
                                                     std::shared_ptr<lookup::LookupClient> info);

  // Queues the song when a flag is set; a full queue drops it silently, a
  // stopped thread drops it with a warning.
  void send(const lookup::SongQuery& song, const std::filesystem::path& path, bool lyrics, bool info) const;

 private:
  base::Sender<AheadRequest> sender_;
};

}  // namespace tavro_core::ahead
