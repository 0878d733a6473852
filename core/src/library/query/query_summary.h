#pragma once
// The album, artist, genre and statistics lists, read together in one pass
// over the tracks. Internal to the library queries.

#include "library/query/browse_cache.h"
#include "library/query/query.h"

namespace tavro_core::library::query::detail {

enum Uses : unsigned { kAlbums = 1, kArtists = 2, kGenres = 4, kStats = 8, kAll = 15 };

// The albums by their grouping statement: those `artist` is the group artist
// or an artist of, or every album.
Result<std::vector<Album>> albums_by_statement(LibraryDb& db, UserId user, const std::optional<std::string>& artist);

// The albums of one group artist and title (one a server), by the same
// grouping statement.
Result<std::vector<Album>> albums_of_key(LibraryDb& db, UserId user, std::string_view group_artist,
                                        const std::optional<std::string>& title);

// Fills the four lists the summary gives, those it cannot by their
// statements; the first failure leaves the lists as they were.
Result<void> need_summary(LibraryDb& db, UserId user, cache::UserLists& lists, unsigned wanted);

}  // namespace tavro_core::library::query::detail
