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
// read again, and a connection takes the lengths another connection to the
// same file read at its state instead of a pass of its own. Inside a write
// transaction of its own, on a file without that count or for a row the
// pass did not see, it asks the index as bm25() does.

#include "library/db/sqlite.h"

#include <cstdint>
#include <optional>
#include <vector>

struct fts5_api;
struct sqlite3;

namespace tavro_core::library {

inline constexpr const char* kRankFunction = "tavro_rank";
// The same for tracks_words, the index of the tracks' folded words.
inline constexpr const char* kWordsRankFunction = "tavro_words_rank";

// Registers both functions on the connection; the kept lengths go with them.
sql::Status register_rank(sql::Connection& conn);

// Reads the lengths of both indexes at the connection's state for every
// connection of the process to the same file, ahead of a first ranked
// statement (which would read them itself), outside a write of its own.
void keep_rank_lengths(sql::Connection& conn);

// The connection's full-text API, for its tokenizers and functions.
sql::Result<fts5_api*> fts5_of(sql::Connection& conn);

// bm25()'s weight of a phrase that `hits` of `rows` index rows hold.
double bm25_idf(std::int64_t rows, std::int64_t hits);

// bm25()'s score of a row of `length` tokens holding freq[i] instances of
// phrase i, summed over the phrases in their order, negated as the ranking
// functions give it: both rankings add up the same doubles in one place.
double bm25_rank(const std::vector<double>& idf, const std::vector<double>& freq, double length, double avgdl);

// The ids of the track rows browse_log names for the counts after `from` up
// to `to`, sorted, each once; none when the log does not tell (too many, a
// count without its row, a row whose id changed, a failed read).
std::optional<std::vector<std::int64_t>> logged_tracks(sqlite3* db, std::int64_t from, std::int64_t to);

// The row count and the total of every column's tokens that the index named
// (tracks_fts or tracks_words) keeps for bm25(); none when it cannot be read.
struct IndexTotals {
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
  friend bool operator==(const IndexTotals&, const IndexTotals&) = default;
};
std::optional<IndexTotals> index_totals(sqlite3* db, const char* index);

}  // namespace tavro_core::library
