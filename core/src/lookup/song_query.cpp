/*
 * Builds cache keys by cutting a name down first and normalising it second, so spellings that
 * reduce alike share one key.
 */
#include "lookup/song_query.h"

#include "base/numbers.h"
#include "lookup/names.h"

#include <fmt/core.h>

namespace tavro_core::lookup {

std::string song_key(const SongQuery& song) {
  // 215499 ms gives 215 and 215500 ms gives 216; the saturating add keeps a huge length from
  // wrapping round.
  const std::uint64_t secs = song.length_ms ? base::sat_add<std::uint64_t>(*song.length_ms, 500) / 1000 : 0;
  return fmt::format("{}|{}|{}", artist_cache_key(song), names::normalize(names::title_key(song.title)), secs);
}

std::string artist_cache_key(const SongQuery& song) { return names::normalize(names::artist_key(song.artist)); }

}  // namespace tavro_core::lookup
