#pragma once
// Search over what a user may see, and the letter an artist is filed under
// in the server's artist index. Artists and albums are matched in memory by
// the words and prefix rule of fold.h; tracks through the full-text index.

#include "library/query/query.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::library::query {

inline constexpr std::size_t SEARCH_ARTISTS = 20;
inline constexpr std::size_t SEARCH_ALBUMS = 30;
inline constexpr std::size_t SEARCH_TRACKS = 100;

struct SearchResults {
  std::vector<Artist> artists;  // in artist order
  std::vector<Album> albums;    // in name order
  std::vector<Track> tracks;    // best match first
};

// A query without words (blank, punctuation only) answers three empty lists
// without touching the database. The first failure of the three reads is
// returned, with no partial answer. `max_tracks` caps the tracks read (the best
// ones, never more than SEARCH_TRACKS), for a caller that shows only the
// first of them.
Result<SearchResults> search(LibraryDb& db, UserId user, std::string_view text,
                             std::size_t max_tracks = SEARCH_TRACKS);

// Reads and keeps what search needs of the lists of `user` (the names and
// their words, the lengths the ranking reads; the words of every track when
// the user sees every track),
// for a caller that prepares for searches before the first keystroke.
sql::Status prepare_search(LibraryDb& db, UserId user);

// The full-text MATCH text for a query: for each word, its folded form and
// its lower-cased own spelling as quoted prefix terms joined by OR (one term
// when the two agree); words joined by spaces (AND). Quotes inside a term
// are doubled. Empty when the query has no words. Bound as a parameter,
// never formatted into SQL.
std::string match_text(std::string_view text);

// An upper-case letter for an artist's sort key, or "#" for keys that are
// empty or start with something that is not a letter.
std::string index_letter(const Artist& artist);

}  // namespace tavro_core::library::query
