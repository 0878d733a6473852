/*
 * Answers requests that star or unstar items and that count plays, in two passes: the first turns
 * the sent values into library items and may refuse, the second writes. Stars go through
 * starred_item, which picks artist, album or song from the value itself, while plays go straight
 * to find_song. Both passes work with the signed-in user's id, and success is answered with an
 * empty object.
 */
#include "server/subsonic/annotate.h"

#include "base/numbers.h"
#include "library/db/ids.h"
#include "library/query/plays.h"
#include "library/query/query.h"
#include "library/users/stars.h"
#include "server/subsonic/method.h"
#include "server/subsonic/objects.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string_view>
#include <vector>

namespace tavro::server::subsonic::userdata {
namespace {

namespace library = tavro_core::library;
using library::StarredItem;

// One value of star or unstar as the item it names, or the refusal of the request.
ApiResult<StarredItem> starred_item(const MethodContext& context, std::string_view value) {
  // A value that is neither an artist id nor starts with "al-" ends up in find_song, whose refusal
  // is then the answer.
  if (auto artist = tavro_core::ids::parse_artist_id(value)) {
    auto albums = library::query::artist_albums(context.db, context.user.user_id, *artist);
    if (!albums) {
      return std::unexpected(
          server_error(fmt::format("cannot list an artist's albums: {}", library::to_string(albums.error()))));
    }
    // An artist is known here only through the albums listed for this user, so an empty list means
    // not found.
    if (albums->empty()) return std::unexpected(not_found("artist"));
    return StarredItem::artist(std::nullopt, std::move(*artist));
  }
  if (value.starts_with("al-")) {
    auto found = browse::find_album(context.db, context.user.user_id, value);
    if (!found) return std::unexpected(std::move(found.error()));
    auto& album = found->album;
    return StarredItem::album(album.server, std::move(album.group_artist), std::move(album.title));
  }
  auto track = find_song(context.db, context.user.user_id, value);
  if (!track) return std::unexpected(std::move(track.error()));
  return StarredItem::track(std::move(track->path));
}

// Milliseconds to seconds, rounded towards minus infinity.
std::int64_t floor_seconds(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  // Integer division rounds towards zero, so a negative remainder needs one more step down: -1500
  // gives -1, then -2, while -2000 stays at -2.
  if (ms % 1000 != 0 && ms < 0) --s;
  return s;
}

}  // namespace

MethodResult star(const MethodContext& context, bool on) {
  std::vector<std::string_view> values;
  // The parameter name only sets the order: an album id sent as id still stars the album.
  for (const std::string_view name : {"id", "albumId", "artistId"}) {
    for (const auto value : context.params.all(name)) values.push_back(value);
  }
  if (values.empty()) return std::unexpected(missing_parameter("id"));

  std::vector<StarredItem> items;
  items.reserve(values.size());
  for (const auto value : values) {
    auto item = starred_item(context, value);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  for (const auto& item : items) {
    if (auto done = context.db.set_starred(context.user.user_id, item, on); !done) {
      return std::unexpected(server_error(fmt::format("cannot change a star: {}", library::to_string(done.error()))));
    }
  }
  return nlohmann::json::object();
}

MethodResult scrobble(const MethodContext& context) {
  const auto ids = context.params.all("id");
  if (ids.empty()) return std::unexpected(missing_parameter("id"));
  // This stands before the look-ups, so such a request succeeds even with unknown ids; an absent
  // submission counts as a play.
  if (context.params.get("submission") == std::optional<std::string_view>("false")) return nlohmann::json::object();

  std::vector<library::query::Track> tracks;
  tracks.reserve(ids.size());
  for (const auto id : ids) {
    auto track = find_song(context.db, context.user.user_id, id);
    if (!track) return std::unexpected(std::move(track.error()));
    tracks.push_back(std::move(*track));
  }
  const auto times = context.params.all("time");
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    std::int64_t played = now;
    // An id with no time at its position, or one that does not parse, uses now: three ids with
    // times 2500 and x are played at 2, now and now.
    if (i < times.size()) {
      if (const auto ms = tavro_core::base::parse_i64(times[i])) played = floor_seconds(*ms);
    }
    if (auto done = library::record_play(context.db, context.user.user_id, tracks[i].path, played); !done) {
      return std::unexpected(server_error(fmt::format("cannot count a play: {}", library::to_string(done.error()))));
    }
  }
  return nlohmann::json::object();
}

}  // namespace tavro::server::subsonic::userdata
