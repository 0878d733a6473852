#pragma once
// The rows of the `lookups` table: what the web said about a song, an artist
// or a song's lyrics, or that it knew nothing.

#include "library/db/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::library {

class LibraryDb;

enum class LookupKind { Lyrics, Artist, Song };

// "lyrics", "artist", "song".
std::string_view lookup_kind_word(LookupKind kind);

struct CachedLookup {
  std::string source;
  std::int64_t fetched_at = 0;      // Unix seconds of the last put
  std::optional<std::string> body;  // absent: nothing was found
  friend bool operator==(const CachedLookup&, const CachedLookup&) = default;
};

sql::Result<std::optional<CachedLookup>> lookups_get(LibraryDb& db, LookupKind kind, std::string_view key);
// Replaces the entry whole; status "found" with a body, "none" without.
sql::Status lookups_put(LibraryDb& db, LookupKind kind, std::string_view key, std::string_view source,
                        const std::optional<std::string>& body);

}  // namespace tavro_core::library
