#pragma once
// Finding a song's lyrics for every caller: its ".lrc" file, its lyrics tag,
// the lookups cache, then LRCLIB. What the service says is cached, so each
// song is asked about once and a song without lyrics again after 30 days.

#include "library/db/lookup_cache.h"
#include "lookup/lrclib.h"
#include "lookup/song_query.h"
#include "lyrics/lyrics.h"

#include <filesystem>
#include <optional>

namespace tavro_core::lyrics {

using lookup::SongQuery;

inline constexpr std::uintmax_t kMaxLrcBytes = 512 * 1024;

// `wait_limit` bounds only the wait for the client (another lookup holding
// it, and the service's next turn).
std::optional<Lyrics> find(const std::filesystem::path& song_file, const SongQuery& song, LookupCache& cache,
                           lookup::LyricsClient* client, lookup::Duration wait_limit);

// The ".lrc" file beside the song (a regular file of at most 512 KiB, read
// as lossy UTF-8), else its lyrics tag (of at most 512 KiB); none when
// neither gives a line.
std::optional<Lyrics> from_local(const std::filesystem::path& song_file);

// True when an online lookup is due: no entry, or "nothing found" 30 days old.
bool needs_lookup(const SongQuery& song, LookupCache& cache);

// Marks the song's lyrics as wrong for good: no cached or online lyrics again.
void report_wrong(const SongQuery& song, LookupCache& cache);

}  // namespace tavro_core::lyrics
