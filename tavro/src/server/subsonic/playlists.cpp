/*
 * Answers the playlist calls by checking the request's parameters, making one or two database
 * calls for the calling user and building JSON from the result. The database gives two kinds of
 * refusal: a failed call, which db_failure turns into a server error, and a call that worked but
 * found nothing, which becomes "playlist" not found. Creating and replacing end in
 * playlist_answer, which reads the playlist back, so the client sees what is stored; changing and
 * deleting answer an empty object.
 */
#include "server/subsonic/playlists.h"

#include "base/numbers.h"
#include "base/text.h"
#include "library/db/ids.h"
#include "library/users/playlists.h"
#include "server/subsonic/method.h"
#include "server/subsonic/objects.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace tavro::server::subsonic::userdata {
namespace {

namespace library = tavro_core::library;
namespace text = tavro_core::text;
using nlohmann::json;

// `what` completes the sentence "cannot ...", so callers pass a verb phrase such as "list
// playlists".
ApiError db_failure(std::string_view what, const library::DbError& error) {
  return server_error(fmt::format("cannot {}: {}", what, library::to_string(error)));
}

// The track ids of every value of the parameter, in request order.
ApiResult<std::vector<std::int64_t>> song_ids_param(const MethodContext& context, std::string_view name) {
  // The first id that find_song refuses ends the call with its error, so callers get either the
  // whole list or none of it. Repeated ids are kept, and with no such parameter the list is empty.
  std::vector<std::int64_t> ids;
  for (const auto value : context.params.all(name)) {
    auto track = find_song(context.db, context.user.user_id, value);
    if (!track) return std::unexpected(std::move(track.error()));
    ids.push_back(track->id);
  }
  return ids;
}

// The parameter trimmed, when present and not blank.
std::optional<std::string> non_blank(const MethodContext& context, std::string_view name) {
  // A value of spaces only is treated like a missing one, so a blank name never reaches the
  // database as a name.
  const auto value = context.params.get(name);
  if (!value) return std::nullopt;
  const auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The getPlaylist answer for one of the user's playlists.
MethodResult playlist_answer(const MethodContext& context, std::int64_t id) {
  // The outer result says whether the read worked, the inner one whether this user has such a
  // playlist; both must be checked before the tracks are used.
  auto found = context.db.playlist(context.user.user_id, id);
  if (!found) return std::unexpected(db_failure("read a playlist", found.error()));
  if (!*found) return std::unexpected(not_found("playlist"));
  auto annotations = browse::load_annotations(context.db, context.user.user_id, (*found)->tracks);
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  // The span only views the tracks held by `found`, which therefore has to stay alive until the
  // object is built.
  const std::span<const library::query::Track> songs((*found)->tracks);
  return json{{"playlist", playlist_object(context.user.name, (*found)->info, songs, *annotations)}};
}

}  // namespace

// Text that is no number gets the same error as an unknown id, so callers need no separate case
// for it.
std::expected<std::int64_t, ApiError> parse_playlist_id(std::string_view text) {
  const auto id = tavro_core::base::parse_i64(text);
  if (!id) return std::unexpected(not_found("playlist"));
  return *id;
}

// No `songs` and empty `songs` differ: without them "entry" is left out, as in the list of
// playlists, while an empty span gives an empty "entry" array and no "coverArt".
json playlist_object(std::string_view owner, const library::Playlist& playlist,
                     std::optional<std::span<const library::query::Track>> songs,
                     const browse::Annotations& annotations) {
  // The duration is cut to whole seconds and never negative: 185999 ms gives 185, and -5 ms gives
  // 0.
  json object = {{"changed", browse::iso_time(playlist.changed_at)},
                 {"created", browse::iso_time(playlist.created_at)},
                 {"duration", std::max<std::int64_t>(0, playlist.total_duration_ms) / 1000},
                 {"id", fmt::format("{}", playlist.id)},
                 {"name", playlist.name},
                 {"owner", owner},
                 {"public", false},
                 {"songCount", playlist.song_count}};
  if (playlist.comment) object["comment"] = *playlist.comment;
  if (songs) {
    json entries = json::array();
    for (const auto& track : *songs) entries.push_back(browse::song_child(track, annotations));
    object["entry"] = std::move(entries);
    if (!songs->empty()) {
      // The cover is named by the album id of the first song, so it can change when the songs are
      // reordered or replaced.
      const auto& first = songs->front();
      object["coverArt"] = tavro_core::ids::album_id(first.group_artist, first.album);
    }
  }
  return object;
}

MethodResult get_playlists(const MethodContext& context) {
  auto playlists = context.db.playlists_of_user(context.user.user_id);
  if (!playlists) return std::unexpected(db_failure("list playlists", playlists.error()));
  // Annotations are read only for song entries, and none are written here, so an empty set is
  // enough and no query is made for it.
  const browse::Annotations none;
  json list = json::array();
  for (const auto& p : *playlists) list.push_back(playlist_object(context.user.name, p, std::nullopt, none));
  return json{{"playlists", {{"playlist", std::move(list)}}}};
}

MethodResult get_playlist(const MethodContext& context) {
  const auto text = context.params.required("id");
  if (!text) return std::unexpected(text.error());
  const auto id = parse_playlist_id(*text);
  if (!id) return std::unexpected(id.error());
  return playlist_answer(context, *id);
}

MethodResult create_playlist(const MethodContext& context) {
  // Songs first: a bad song id fails before the playlist is looked at.
  const auto songs = song_ids_param(context, "songId");
  if (!songs) return std::unexpected(songs.error());
  const auto name = non_blank(context, "name");

  // The presence of playlistId chooses between replacing and creating. Replacing sets the entries
  // to exactly the songs given, so a call without any songId passes an empty list.
  if (const auto text = context.params.get("playlistId")) {
    const auto id = parse_playlist_id(*text);
    if (!id) return std::unexpected(id.error());
    auto replaced = context.db.set_playlist_entries(context.user.user_id, *id, *songs);
    if (!replaced) return std::unexpected(db_failure("replace a playlist's songs", replaced.error()));
    if (!*replaced) return std::unexpected(not_found("playlist"));
    // A name is optional when replacing; without one the rename is skipped.
    if (name) {
      library::PlaylistEdit edit;
      edit.name = *name;
      if (auto renamed = context.db.update_playlist(context.user.user_id, *id, edit); !renamed) {
        return std::unexpected(db_failure("rename a playlist", renamed.error()));
      }
    }
    return playlist_answer(context, *id);
  }
  // Only creation needs a name, hence the check after the replacing branch. A blank name is
  // reported as missing too.
  if (!name) return std::unexpected(missing_parameter("name"));
  auto created = context.db.create_playlist(context.user.user_id, *name, *songs);
  if (!created) return std::unexpected(db_failure("create a playlist", created.error()));
  return playlist_answer(context, *created);
}

MethodResult update_playlist(const MethodContext& context) {
  const auto text = context.params.required("playlistId");
  if (!text) return std::unexpected(text.error());
  const auto id = parse_playlist_id(*text);
  if (!id) return std::unexpected(id.error());

  // All changes are gathered in one edit before the database is called, so a bad song id or index
  // is refused with nothing changed.
  library::PlaylistEdit edit;
  auto added = song_ids_param(context, "songIdToAdd");
  if (!added) return std::unexpected(added.error());
  edit.add = std::move(*added);
  for (const auto value : context.params.all("songIndexToRemove")) {
    // Parsing as unsigned refuses negative indexes. The cap then matters for the cast:
    // 9223372036854775808 becomes 9223372036854775807, where a bare cast would give a negative
    // index.
    const auto index = tavro_core::base::parse_u64(value);
    if (!index) return std::unexpected(not_a_number("songIndexToRemove"));
    // An index this large selects nothing either way.
    edit.remove.push_back(static_cast<std::int64_t>(
        std::min<std::uint64_t>(*index, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  }
  // A blank name is left out of the edit, but a comment that is present and blank is passed on as
  // an empty text, so the two fields treat blanks differently.
  edit.name = non_blank(context, "name");
  if (const auto comment = context.params.get("comment")) edit.comment = std::string(text::trim(*comment));

  auto updated = context.db.update_playlist(context.user.user_id, *id, edit);
  if (!updated) return std::unexpected(db_failure("change a playlist", updated.error()));
  if (!*updated) return std::unexpected(not_found("playlist"));
  return json::object();
}

MethodResult delete_playlist(const MethodContext& context) {
  const auto text = context.params.required("id");
  if (!text) return std::unexpected(text.error());
  const auto id = parse_playlist_id(*text);
  if (!id) return std::unexpected(id.error());
  // The user id goes with the playlist id, and a false result is answered as not found.
  auto deleted = context.db.delete_playlist(context.user.user_id, *id);
  if (!deleted) return std::unexpected(db_failure("delete a playlist", deleted.error()));
  if (!*deleted) return std::unexpected(not_found("playlist"));
  return json::object();
}

}  // namespace tavro::server::subsonic::userdata
