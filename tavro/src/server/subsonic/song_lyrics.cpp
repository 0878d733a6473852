/*
 * Answers lyrics requests from a song's file and the lookups cache, and keeps each user's time
 * offset per song. Both reading methods first settle on a track, then lyrics_for_track collects
 * everything that needs the request's database into a LyricsRequest, and only then find_lyrics
 * gives that database up and searches. The order matters: after find_lyrics a method may work only
 * with the request and what was found.
 */
#include "server/subsonic/song_lyrics.h"

#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "library/query/search.h"
#include "library/users/track_settings.h"
#include "lookup/lrclib.h"
#include "lookup/names.h"
#include "lyrics/lyrics_find.h"
#include "server/subsonic/media.h"
#include "server/subsonic/method.h"
#include "server/web_lookups.h"

#include <nlohmann/json.hpp>


namespace tavro::server::subsonic::lyrics {
namespace {

namespace library = tavro_core::library;
namespace query = tavro_core::library::query;
namespace lookup = tavro_core::lookup;
namespace names = tavro_core::lookup::names;
namespace log = tavro_core::log;
using nlohmann::json;

constexpr std::string_view kTarget = "tavro::server::subsonic::lyrics";
// After the lock is given back: the song's own lyrics or the cached ones.
// No API thread waits for the web: when LRCLIB is to be asked, that is
// queued, and a later request finds what it gave in the cache.
std::optional<tavro_core::lyrics::Lyrics> find_lyrics(MethodContext& context, const LyricsRequest& request) {
  // From here context.db is no longer used; the cache is built on the shared state's database
  // instead.
  browse::done_with_db(context);
  PooledLookupCache cache(*context.state.db);
  auto found = tavro_core::lyrics::find(request.file, request.song, cache, nullptr, {});
  // A web job is queued only when nothing was found, lookups are on, a lyrics client exists and
  // the cache says one is due. This request still answers without lyrics.
  if (!found && request.online && context.state.lyrics && tavro_core::lyrics::needs_lookup(request.song, cache)) {
    context.state.web_lookups->submit(WebJob{request.song, context.state.db, nullptr, context.state.lyrics, request.file});
  }
  // Lyrics without lines are answered like none, but only after the check above, so such a find
  // does not queue a lookup.
  if (found && found->lines.empty()) return std::nullopt;
  return found;
}

}  // namespace

// A negative duration is left out, since the cast would turn -1 into 18446744073709551615 ms. The
// group artist stands in only when the track has no artist of its own.
lookup::SongQuery song_for_lookups(const query::Track& track) {
  lookup::SongQuery song;
  if (track.duration_ms && *track.duration_ms >= 0) song.length_ms = static_cast<std::uint64_t>(*track.duration_ms);
  song.artist = track.artist.value_or(track.group_artist);
  song.title = track.title;
  song.album = track.album;
  song.year = track.year;
  return song;
}

// Must run before find_lyrics, because the library roots and the stored offset are read through
// the context. A failure in any step ends the request.
ApiResult<LyricsRequest> lyrics_for_track(const MethodContext& context, const query::Track& track) {
  auto roots = media::user_library_roots(context);
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto file = song_file(roots->roots, track);
  if (!file) return std::unexpected(std::move(file.error()));
  auto offset = library::lyrics_offset(context.db, context.user.user_id, track.id);
  if (!offset) return std::unexpected(database_error(offset.error()));
  return LyricsRequest{song_for_lookups(track), std::move(*file), *offset, context.config.lookups.lyrics};
}

// The search only supplies candidates; the loop then takes the first whose normalised title equals
// the one asked for, and whose artist does too if one was given.
MethodResult get_lyrics(MethodContext& context) {
  const std::string artist = names::normalize(context.params.get("artist").value_or(""));
  const std::string title = names::normalize(context.params.get("title").value_or(""));
  // The OpenSubsonic schema requires "value", so "none" is an empty text.
  const json none = {{"lyrics", {{"value", ""}}}};
  // An artist alone cannot pick a song, so a missing title, or one that normalises to nothing,
  // answers without a search.
  if (title.empty()) return none;

  auto results = query::search(context.db, context.user.user_id, artist + " " + title);
  if (!results) return std::unexpected(database_error(results.error()));
  // Points into `results`, which has to outlive its use below.
  const query::Track* match = nullptr;
  for (const auto& track : results->tracks) {
    if (names::normalize(track.title) != title) continue;
    if (!artist.empty() && names::normalize(track.artist.value_or(track.group_artist)) != artist) continue;
    match = &track;
    break;
  }
  if (match == nullptr) return none;
  auto request = lyrics_for_track(context, *match);
  if (!request) return std::unexpected(std::move(request.error()));
  const auto found = find_lyrics(context, *request);
  if (!found) return none;
  // Artist and title come from the matched track, so their spelling can differ from what the
  // client sent.
  return json{{"lyrics", {{"artist", request->song.artist}, {"title", request->song.title}, {"value", found->plain_text()}}}};
}

MethodResult get_lyrics_by_song_id(MethodContext& context) {
  auto track = song_of_id(context);
  if (!track) return std::unexpected(std::move(track.error()));
  auto request = lyrics_for_track(context, *track);
  if (!request) return std::unexpected(std::move(request.error()));
  const auto found = find_lyrics(context, *request);

  // Stays empty when nothing was found, which the client receives as an empty list, not an error.
  json structured = json::array();
  if (found) {
    json lines = json::array();
    for (const auto& line : found->lines) {
      json object = {{"value", line.text}};
      // A line of synced lyrics may still lack a time; it is then sent without "start".
      if (found->synced && line.time_ms) object["start"] = *line.time_ms;
      lines.push_back(std::move(object));
    }
    // "offset" joins the file's own shift with the user's: 250 ms and -400 ms give -150. The
    // user's part is also sent alone, so a client can show and change it. "und" is the standard
    // code for an undetermined language.
    structured.push_back({{"displayArtist", request->song.artist},
                          {"displayTitle", request->song.title},
                          {"lang", "und"},
                          {"line", std::move(lines)},
                          {"offset", tavro_core::base::sat_add(found->file_offset_ms, request->user_offset_ms)},
                          {"synced", found->synced},
                          {"tavroSource", found->source},
                          {"tavroUserOffset", request->user_offset_ms}});
  }
  return json{{"lyricsList", {{"structuredLyrics", std::move(structured)}}}};
}

MethodResult set_lyrics_offset(MethodContext& context) {
  auto track = song_of_id(context);
  if (!track) return std::unexpected(std::move(track.error()));
  auto text = context.params.required("offset");
  if (!text) return std::unexpected(std::move(text.error()));
  const auto offset = tavro_core::base::parse_i64(*text);
  if (!offset) return std::unexpected(ApiError(ErrorCode::MissingParameter, "offset: not a number"));
  // Both limits are allowed. Comparing against each side avoids negating the parsed value, which
  // would overflow for the smallest 64-bit number.
  if (*offset < -library::MAX_LYRICS_OFFSET_MS || *offset > library::MAX_LYRICS_OFFSET_MS) {
    return std::unexpected(ApiError(ErrorCode::MissingParameter, "offset: at most a minute either way"));
  }
  if (auto stored = library::set_lyrics_offset(context.db, context.user.user_id, track->id, *offset); !stored) {
    return std::unexpected(database_error(stored.error()));
  }
  return json::object();
}

// The song is described by song_for_lookups, as for the lookups themselves, so the report names it
// the same way. The database is still held here, so the cache can use context.db directly.
MethodResult report_lyrics(MethodContext& context) {
  auto track = song_of_id(context);
  if (!track) return std::unexpected(std::move(track.error()));
  const auto song = song_for_lookups(*track);
  // Names and tags are free text; escaping control characters keeps a line break in a title from
  // splitting the log entry.
  log::info(kTarget, "{} reported the lyrics of {} - {} wrong", tavro_core::text::escape_controls(context.user.name),
            tavro_core::text::escape_controls(song.artist), tavro_core::text::escape_controls(song.title));
  tavro_core::DbLookupCache cache(context.db);
  tavro_core::lyrics::report_wrong(song, cache);
  return json::object();
}

}  // namespace tavro::server::subsonic::lyrics
