#pragma once
// Each of the album, artist, genre and statistics lists by its own
// statement, as they stand: the summary pass gives the same answers faster
// and leaves to these the lists it meets a value in that it does not model.
// Internal to the library queries.

#include "library/query/query.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::library::query::detail {

// The albums by their grouping statement: those `artist` is the group artist
// or an artist of, or every album.
Result<std::vector<Album>> albums_by_statement(LibraryDb& db, UserId user, const std::optional<std::string>& artist);

// The albums of one group artist and title (one a server), by the same
// grouping statement.
Result<std::vector<Album>> albums_of_key(LibraryDb& db, UserId user, std::string_view group_artist,
                                        const std::optional<std::string>& title);

Result<std::vector<Artist>> artists_by_statement(LibraryDb& db, UserId user);
Result<std::vector<Genre>> genres_by_statement(LibraryDb& db, UserId user);
Result<LibraryStats> stats_by_statement(LibraryDb& db, UserId user);

// The album's first file from "root 0x1F relative path" (no 0x1F: all of it
// is the relative path).
FileText first_file_of(std::string_view first);

// The orders the statements give, which the summary's lists follow.
void sort_artists(std::vector<Artist>& list);
void sort_genres(std::vector<Genre>& list);

}  // namespace tavro_core::library::query::detail
