#pragma once
// tavro_rank(tracks_fts): the BM25 score of SQLite's own bm25() for the
// full-text index of the tracks, the same number for every row, computed
// without a lookup of the row's size per matching row.
//
// bm25() asks the index for each matching row's length in tokens, a
// statement of its own per row; a two-letter prefix that matches a fifth
// of a large library spends most of its time there. The function keeps the
// lengths of every row per connection, read in one pass over the index's
// size table, with the state of the database they were read at (the count
// of browse_changes, which moves with every write of a track row and so of
// the index); after a few track writes only the rows browse_log names are
// read again. Inside a write transaction of its own, on a file without that
// count or for a row the pass did not see, it asks the index as bm25() does.

#include "library/sqlite.h"

namespace tavro_core::library {

inline constexpr const char* kRankFunction = "tavro_rank";
// The same for tracks_words, the index of the tracks' folded words.
inline constexpr const char* kWordsRankFunction = "tavro_words_rank";

// Registers both functions on the connection; the kept lengths go with them.
sql::Status register_rank(sql::Connection& conn);

}  // namespace tavro_core::library
