#pragma once
// The song as the web lookups and the lookups cache see it.

#include <cstdint>
#include <optional>
#include <string>

namespace tavro_core::lookup {

struct SongQuery {
  std::optional<std::uint64_t> length_ms;
  std::string artist;
  std::string title;
  std::optional<std::string> album;
  std::optional<std::uint16_t> year;  // of the listener's own copy, from its tags
};

// "{artist}|{title}|{seconds}": the normalised artist and title keys and the
// length rounded to whole seconds (halves up; 0 when unknown). Stored keys
// are compared byte for byte across runs.
std::string song_key(const SongQuery& song);

// The normalised artist key, which keys an artist's cached facts.
std::string artist_cache_key(const SongQuery& song);

}  // namespace tavro_core::lookup
