#include "server/subsonic/song_info.h"

#include "info/info_lookup.h"
#include "server/subsonic/method.h"
#include "server/subsonic/objects.h"
#include "server/subsonic/song_lyrics.h"
#include "server/web_lookups.h"

#include <nlohmann/json.hpp>

namespace tavro::server::subsonic::info {

using nlohmann::json;
namespace core_info = tavro_core::info;

MethodResult get_song_info(MethodContext& context) {
  auto track = song_of_id(context);
  if (!track) return std::unexpected(std::move(track.error()));
  const auto song = lyrics::song_for_lookups(*track);
  const bool online = context.config.lookups.info;
  browse::done_with_db(context);

  PooledLookupCache cache(*context.state.db);
  // Whether a lookup is due is read before the record: one that ends between
  // the two reads then answers "pending" once more, never done with nothing.
  bool pending = online && core_info::needs_lookup(song, cache);
  // Read before any lookup starts, so one started now never shows here.
  const core_info::Info cached = core_info::lookup_song_info(song, cache, nullptr, {});
  json problem = nullptr;
  if (online) {
    auto* client = context.state.lookups.get();
    if (pending && client != nullptr && !core_info::is_in_progress(*client, song)) {
      context.state.web_lookups->submit(WebJob{song, context.state.db, context.state.lookups, nullptr, {}});
    }
    if (client != nullptr) {
      if (auto note = core_info::recent_outcome(*client, song)) problem = std::move(*note);
    }
  }
  return json{{"songInfo", core_info::info_to_json(cached)}, {"pending", pending}, {"problem", std::move(problem)}};
}

}  // namespace tavro::server::subsonic::info
