#pragma once
// The album, artist, genre and statistics lists, read together in one pass
// over the tracks. Internal to the library queries.

#include "library/query/browse_cache.h"
#include "library/query/list_statements.h"
#include "library/query/query.h"

namespace tavro_core::library::query::detail {

enum Uses : unsigned { kAlbums = 1, kArtists = 2, kGenres = 4, kStats = 8, kAll = 15 };

// Fills the four lists the summary gives, those it cannot by their
// statements; the first failure leaves the lists as they were.
Result<void> need_summary(LibraryDb& db, UserId user, cache::UserLists& lists, unsigned wanted);

}  // namespace tavro_core::library::query::detail
