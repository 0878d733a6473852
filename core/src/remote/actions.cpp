/*
 * Sends the remote server changes such as plays, stars, playlists, equaliser choices and lyrics
 * offsets. The methods build a parameter list, pass it to call with a ReplyReading that limits the
 * answer, and return the RemoteError of a failed call unchanged. Where the answer holds nothing
 * needed, done drops its content; create_playlist and clear_song_eqs read one value from it
 * instead.
 */
#include "library/db/remote_rows.h"
#include "remote/client.h"
#include "remote/json_read.h"
#include "remote/listing.h"
#include "settings/eq_choice.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tavro_core::remote {
namespace {

using nlohmann::json;
using json_read::member;
using json_read::text_member;

// The one parameter naming what a star or unstar is about.
std::pair<std::string, std::string> star_param(std::string_view target) {
  // The prefix of the id picks the name: "al-12" goes out as albumId, "ar-7" as artistId, and
  // everything else as a plain id.
  const char* name = target.starts_with("al-") ? "albumId" : target.starts_with("ar-") ? "artistId" : "id";
  return {name, std::string(target)};
}

// These answers carry nothing but their status.
const ReplyReading& small_reply() {
  static const ReplyReading reading{small_reply_limit, {}};
  return reading;
}

std::expected<void, RemoteError> done(const std::expected<json, RemoteError>& reply) {
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace

std::expected<void, RemoteError> RemoteClient::send_outbox_action(library::OutboxAction action,
                                                                  std::string_view target, std::int64_t at) const {
  using library::OutboxAction;
  switch (action) {
    case OutboxAction::Play: {
      // Clamped before the multiplication, since signed overflow is undefined: -5 becomes 0,
      // 1700000000 becomes 1700000000000, and INT64_MAX stops at 9223372036854775000.
      const std::int64_t ms = std::min<std::int64_t>(std::max<std::int64_t>(at, 0), INT64_MAX / 1000) * 1000;
      return done(call("scrobble", {{"id", std::string(target)}, {"time", std::to_string(ms)}, {"submission", "true"}}, small_reply()));
    }
    case OutboxAction::Star: return done(call("star", {star_param(target)}, small_reply()));
    case OutboxAction::Unstar: return done(call("unstar", {star_param(target)}, small_reply()));
    // A save needs the playlist's name and songs, which these parameters cannot carry;
    // create_playlist takes both.
    case OutboxAction::PlaylistSave:
      return std::unexpected(RemoteError::not_understood("a playlist is sent with save_playlist"));
    case OutboxAction::PlaylistDelete: return done(call("deletePlaylist", {{"id", std::string(target)}}, small_reply()));
  }
  return std::unexpected(RemoteError::not_understood("an unknown action"));
}

std::expected<std::string, RemoteError> RemoteClient::create_playlist(const OutgoingPlaylist& playlist) const {
  Params params{{"name", playlist.name}};
  if (playlist.remote_id) params.emplace_back("playlistId", *playlist.remote_id);
  // The parameter is repeated once per song, so the order and the duplicates of song_ids are
  // passed on.
  for (const auto& id : playlist.song_ids) params.emplace_back("songId", id);
  // The answer may list every entry of the playlist; only its id is read.
  auto reply = call("createPlaylist", params, ReplyReading{reply_limit, {{"playlist", {{"id", {}}}}}});
  if (!reply) return std::unexpected(reply.error());
  if (const std::string* id = text_member(member(*reply, "playlist"), "id")) return *id;
  // A playlist that already had an id keeps it when the answer names none. For a new one a missing
  // id is an error, as the caller could not address the playlist afterwards.
  if (playlist.remote_id) return *playlist.remote_id;
  return std::unexpected(RemoteError::not_understood("no playlist id in the answer"));
}

std::expected<void, RemoteError> RemoteClient::set_song_eq(std::string_view id, const autoeq::EqChoice& choice) const {
  return done(call("setSongEq", {{"id", std::string(id)}, {"eq", autoeq::write_eq_choice(choice)}}, small_reply()));
}

std::expected<std::uint64_t, RemoteError> RemoteClient::clear_song_eqs() const {
  auto reply = call("clearSongEqs", {}, small_reply());
  if (!reply) return std::unexpected(reply.error());
  // A count that is missing or not readable as unsigned gives 0, so 0 does not prove that nothing
  // was cleared.
  return json_read::unsigned_of(member(*reply, "cleared"), UINT64_MAX).value_or(0);
}

std::expected<void, RemoteError> RemoteClient::set_lyrics_offset(std::string_view id, std::int64_t offset_ms) const {
  return done(call("setLyricsOffset", {{"id", std::string(id)}, {"offset", std::to_string(offset_ms)}}, small_reply()));
}

std::expected<void, RemoteError> RemoteClient::report_lyrics(std::string_view id) const {
  return done(call("reportLyrics", {{"id", std::string(id)}}, small_reply()));
}

}  // namespace tavro_core::remote
