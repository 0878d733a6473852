#pragma once
// The words of every track as the full-text index of the tracks holds them,
// kept in memory to rank the matches of a short prefix. A one-letter prefix
// matches a large part of a library: the index then merges the lists of
// thousands of words and ranks every row they give through SQL, while a pass
// over the kept words finds the same rows, the same bm25 figures and so the
// same best rows in a few milliseconds. Internal to search.
//
// The words come from the index's own tokenizer over the tracks' texts, so
// they are the index's terms. They are kept with the lists of one state of
// the file (UserLists::terms), handed on to the next state and patched there
// with the rows browse_log names, and checked against the row count and
// token total the index keeps: lists that disagree are not used.

#include "library/query/browse_cache.h"
#include "library/query/query.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::library::query {

// The spellings of one query word that find it (OR), each searched for as a
// prefix; a query is its words' groups (AND).
using MatchGroup = std::vector<std::string>;

// The groups of a query's words (see match_text) and the MATCH text of groups.
std::vector<MatchGroup> match_groups(std::string_view text);
std::string match_text(const std::vector<MatchGroup>& groups);

// True when the kept words answer a query of these groups faster than the
// index: a spelling of at most kShortPrefix characters.
inline constexpr std::size_t kShortPrefix = 2;
bool short_query(const std::vector<MatchGroup>& groups);

namespace detail {

class SearchTerms;

// The ids of the best `limit` rows of tracks_fts for the groups, in the
// order of `tavro_rank` with its ties in rowid order, from the kept words of
// `lists` (read or patched first). None when the kept words cannot answer
// (lists kept nowhere, a state that moved meanwhile, a spelling the index
// reads as other than one word, words out of step with the index): the
// statement answers then.
Result<std::optional<std::vector<std::int64_t>>> kept_ranked_ids(LibraryDb& db, cache::UserLists& lists,
                                                                   const std::vector<MatchGroup>& groups,
                                                                   std::size_t limit);

// Reads or patches the kept words of `lists` without a query.
sql::Status keep_terms(LibraryDb& db, cache::UserLists& lists);

}  // namespace detail
}  // namespace tavro_core::library::query
