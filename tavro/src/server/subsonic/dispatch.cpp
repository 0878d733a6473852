/*
 * Runs one API method for the endpoint and hands back whatever it yields as a single variant.
 * Methods live in a fixed table of names and plain function pointers; each entry's lambda calls a
 * handler and folds that handler's own result type into MethodOutcome, so adding a method means
 * adding one entry. The entry point gathers the connection, its lock, the signed-in user, the
 * configuration and the parameters into a MethodContext, which is the handler's view of the
 * request. Failures before the handler is reached come back as ApiError in the same variant.
 */
#include "server/subsonic/dispatch.h"

#include "server/limiter.h"
#include "server/subsonic/annotate.h"
#include "server/subsonic/auth.h"
#include "server/subsonic/song_eq.h"
#include "server/subsonic/browsing.h"
#include "server/subsonic/song_info.h"
#include "server/subsonic/lists.h"
#include "server/subsonic/song_lyrics.h"
#include "server/subsonic/media.h"
#include "server/subsonic/method.h"
#include "server/subsonic/playlists.h"
#include "server/subsonic/sound.h"
#include "server/subsonic/system.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace tavro::server::subsonic {
namespace {

// The one name answered without a sign-in. It has no entry in kMethods, so the comparison at the
// top of dispatch_method is what makes it work.
constexpr std::string_view kExtensions = "getOpenSubsonicExtensions";

// Error and answer become different alternatives of the variant, so the endpoint can still tell a
// refusal from data. The moves are needed because the returned expressions are parts of `result`,
// not the local itself, and would otherwise be copied, which is costly for a long list.
MethodOutcome outcome(MethodResult result) {
  if (!result) return std::move(result.error());
  return std::move(*result);
}

// A media method's answer, refusal or refused stream as they are.
template <typename... Cases>
MethodOutcome media_outcome(std::variant<Cases...> result) {
  // The type held at run time picks the alternative of MethodOutcome, so the handler's variant may
  // list its cases in another order or leave some out.
  return std::visit([](auto&& value) { return MethodOutcome(std::move(value)); }, std::move(result));
}

// Overload resolution sends an expected here and a variant to the template above, which lets the
// media entries of the table use one name for both result types.
MethodOutcome media_outcome(std::expected<media::MediaAnswer, ApiError> result) {
  if (!result) return std::move(result.error());
  return std::move(*result);
}

// One method: its name and how it runs. Handlers that share code are told
// the name by MethodContext::method.
struct Method {
  // Compared byte for byte, so case matters: "Ping" does not find "ping".
  std::string_view name;
  // A plain pointer, so an entry's lambda must capture nothing; that also lets the whole table be
  // a compile-time constant.
  MethodOutcome (*run)(MethodContext&);
};

// By name. Every name not here is answered "… is not supported yet".
constexpr std::array kMethods = {
    Method{"ping", [](MethodContext& c) { return outcome(ping(c)); }},
    // Browsing, lists, search and account methods.
    Method{"getMusicFolders", [](MethodContext& c) { return outcome(browse::get_music_folders(c)); }},
    Method{"getIndexes", [](MethodContext& c) { return outcome(browse::get_indexes(c)); }},
    Method{"getArtists", [](MethodContext& c) { return outcome(browse::get_indexes(c)); }},
    Method{"getArtist", [](MethodContext& c) { return outcome(browse::get_artist(c)); }},
    Method{"getAlbum", [](MethodContext& c) { return outcome(browse::get_album(c)); }},
    Method{"getSong", [](MethodContext& c) { return outcome(browse::get_song(c)); }},
    Method{"getMusicDirectory", [](MethodContext& c) { return outcome(browse::get_music_directory(c)); }},
    Method{"getAlbumList", [](MethodContext& c) { return outcome(browse::get_album_list(c)); }},
    Method{"getAlbumList2", [](MethodContext& c) { return outcome(browse::get_album_list(c)); }},
    Method{"getRandomSongs", [](MethodContext& c) { return outcome(browse::get_random_songs(c)); }},
    Method{"getGenres", [](MethodContext& c) { return outcome(browse::get_genres(c)); }},
    Method{"search2", [](MethodContext& c) { return outcome(browse::search(c)); }},
    Method{"search3", [](MethodContext& c) { return outcome(browse::search(c)); }},
    Method{"getStarred", [](MethodContext& c) { return outcome(browse::get_starred(c)); }},
    Method{"getStarred2", [](MethodContext& c) { return outcome(browse::get_starred(c)); }},
    Method{"getUser", [](MethodContext& c) { return outcome(browse::get_user(c)); }},
    Method{"getScanStatus", [](MethodContext& c) { return outcome(browse::get_scan_status(c)); }},
    // Media, stars, scrobbles and playlists.
    Method{"stream", [](MethodContext& c) { return media_outcome(media::stream(c, false)); }},
    Method{"download", [](MethodContext& c) { return media_outcome(media::stream(c, true)); }},
    Method{"getCoverArt", [](MethodContext& c) { return media_outcome(media::get_cover_art(c)); }},
    Method{"star", [](MethodContext& c) { return outcome(userdata::star(c, true)); }},
    Method{"unstar", [](MethodContext& c) { return outcome(userdata::star(c, false)); }},
    Method{"scrobble", [](MethodContext& c) { return outcome(userdata::scrobble(c)); }},
    Method{"getPlaylists", [](MethodContext& c) { return outcome(userdata::get_playlists(c)); }},
    Method{"getPlaylist", [](MethodContext& c) { return outcome(userdata::get_playlist(c)); }},
    Method{"createPlaylist", [](MethodContext& c) { return outcome(userdata::create_playlist(c)); }},
    Method{"updatePlaylist", [](MethodContext& c) { return outcome(userdata::update_playlist(c)); }},
    Method{"deletePlaylist", [](MethodContext& c) { return outcome(userdata::delete_playlist(c)); }},
    // Information, lyrics, radio and sound, equaliser.
    Method{"getSongInfo", [](MethodContext& c) { return outcome(info::get_song_info(c)); }},
    Method{"getLyrics", [](MethodContext& c) { return outcome(lyrics::get_lyrics(c)); }},
    Method{"getLyricsBySongId", [](MethodContext& c) { return outcome(lyrics::get_lyrics_by_song_id(c)); }},
    Method{"setLyricsOffset", [](MethodContext& c) { return outcome(lyrics::set_lyrics_offset(c)); }},
    Method{"reportLyrics", [](MethodContext& c) { return outcome(lyrics::report_lyrics(c)); }},
    Method{"getSongSound", [](MethodContext& c) { return outcome(radio::get_song_sound(c)); }},
    Method{"getSimilarSongs", [](MethodContext& c) { return outcome(radio::get_similar_songs(c)); }},
    Method{"getSimilarSongs2", [](MethodContext& c) { return outcome(radio::get_similar_songs(c)); }},
    Method{"getSongEq", [](MethodContext& c) { return outcome(autoeq::get_song_eq(c)); }},
    Method{"setSongEq", [](MethodContext& c) { return outcome(autoeq::set_song_eq(c)); }},
    Method{"clearSongEqs", [](MethodContext& c) { return outcome(autoeq::clear_song_eqs(c)); }},
};

// Scans the table from the front and returns a pointer into it, or null for an unknown name. The
// table has static lifetime, so the pointer stays valid; were a name entered twice, the first
// entry would win.
const Method* find_method(std::string_view name) {
  const auto it = std::find_if(kMethods.begin(), kMethods.end(), [&](const Method& m) { return m.name == name; });
  return it == kMethods.end() ? nullptr : &*it;
}

}  // namespace

MethodOutcome dispatch_method(std::string method, Params params, tavro_core::config::SocketAddress client,
                              ServerState state) {
  // Needs neither configuration nor database: answered even while slow
  // methods hold every connection.
  if (method == kExtensions) return open_subsonic_extensions();

  // Taken before the database lock, so a reload never waits for a method.
  const auto config = state.config->current();
  // Empty until acquire fills it in. As a local of this function it is released on every return
  // and when a handler throws, if it is still held by then.
  std::unique_lock<std::mutex> lock;
  PooledDb& db = state.db->acquire(lock);
  // The lock goes along because the sign-in may let go of it for a while, so nothing read from the
  // database before this call could be relied on after it.
  auto user = auth::authenticate(params, *config, db, lock, *state.logins, *state.sign_ins, client);
  if (!user) return std::move(user.error());

  const Method* found = find_method(method);
  // A signed-in client asking for "getVideos" is told "getVideos is not supported yet", as an
  // ordinary failed envelope.
  if (found == nullptr) return ApiError(ErrorCode::Generic, fmt::format("{} is not supported yet", method));
  // Built around locals of this function. A MediaAnswer is used after the return, so a handler
  // must not leave references to the lock, the user or the parameters in it.
  MethodContext context{db.db, lock, *user, *config, params, state, method};
  return found->run(context);
}

}  // namespace tavro::server::subsonic
