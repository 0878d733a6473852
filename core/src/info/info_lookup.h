#pragma once
// Song and artist information for every caller: answered from the lookups
// cache, after asking MusicBrainz and Wikipedia when the cached entries are
// stale and a client is given. Web failures never reach the caller; they
// become a note kept ten minutes per song.

#include "info/info.h"
#include "library/db/lookup_cache.h"
#include "lookup/client.h"
#include "lookup/song_query.h"

#include <optional>
#include <string>

namespace tavro_core::info {

using lookup::SongQuery;

// Blocks for the web step when one is due (each request waits at most
// `wait_limit` for its service's turn). A lookup of the same song already
// under way on another thread is not repeated: this call answers from the
// cache at once.
Info lookup_song_info(const SongQuery& song, LookupCache& cache, lookup::LookupClient* client,
                      lookup::Duration wait_limit);

// True when the song's or its artist's entry is missing or stale.
bool needs_lookup(const SongQuery& song, LookupCache& cache);
bool is_in_progress(lookup::LookupClient& client, const SongQuery& song);
// The failure note of the song's last web step, when under 600 s old.
std::optional<std::string> recent_outcome(lookup::LookupClient& client, const SongQuery& song);

// The song entry's freshness: "reported" always; otherwise under 30 days
// without a body, 90 with one, and a "musicbrainz…" source only as
// "musicbrainz-3".
bool is_fresh(const std::optional<CachedLookup>& song_entry);
bool is_artist_fresh(const std::optional<CachedLookup>& artist_entry);

// "could not reach {}", "{} sent an answer that could not be read ({})",
// "{} is busy (HTTP {})", "{} is busy; waiting before asking it again".
std::string note_for_error(std::string_view service, const lookup::WebError& error);

// The source that song entries carry: the version of this builder.
inline constexpr std::string_view kSongSource = "musicbrainz-3";
inline constexpr std::string_view kArtistSource = "musicbrainz";

}  // namespace tavro_core::info
