#pragma once
// Lyrics of the library's songs: the Subsonic getLyrics (by artist and
// title), the structured getLyricsBySongId, and the server's own per-user
// timing offset and report of wrong lyrics. The song is found under the
// database lock; its lyrics (files, the lookups cache, LRCLIB when the
// configuration allows) are read after the lock is given back.

#include "library/query/query.h"
#include "lookup/song_query.h"
#include "server/subsonic/envelope.h"
#include "server/subsonic/objects.h"

#include <cstdint>
#include <filesystem>

namespace tavro::server::subsonic {

struct MethodContext;

namespace lyrics {

// The song as the web lookups take it: its artist, else its group artist.
tavro_core::lookup::SongQuery song_for_lookups(const tavro_core::library::query::Track& track);

// What finding a song's lyrics needs, read under the lock.
struct LyricsRequest {
  tavro_core::lookup::SongQuery song;
  std::filesystem::path file;  // inside one of the user's usable libraries
  std::int64_t user_offset_ms = 0;
  bool online = false;  // [lookups] lyrics of the call's configuration
};

// Code 70 "file not found" when the song's file does not resolve.
ApiResult<LyricsRequest> lyrics_for_track(const MethodContext& context, const tavro_core::library::query::Track& track);

MethodResult get_lyrics(MethodContext& context);
MethodResult get_lyrics_by_song_id(MethodContext& context);
MethodResult set_lyrics_offset(MethodContext& context);
MethodResult report_lyrics(MethodContext& context);

}  // namespace lyrics
}  // namespace tavro::server::subsonic
