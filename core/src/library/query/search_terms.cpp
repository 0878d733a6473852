#include "library/query/search_terms.h"

#include "base/text.h"
#include "library/db/rank.h"
#include "library/db/rows.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

namespace tavro_core::library::query {

bool short_query(const std::vector<MatchGroup>& groups) {
  for (const auto& group : groups) {
    for (const auto& word : group) {
      std::size_t pos = 0;
      std::size_t chars = 0;
      while (pos < word.size() && chars <= kShortPrefix) {
        (void)text::next_code_point(word, pos);
        ++chars;
      }
      if (chars <= kShortPrefix) return true;
    }
  }
  return false;
}

namespace detail {

// The index stores at most this many bytes of a token (FTS5_MAX_TOKEN_SIZE).
constexpr std::size_t kMaxToken = 32768;

// Words of the tracks by row: term ids into `terms`, whose first `sorted`
// entries are in byte order (so the words with a prefix are one run of ids)
// and whose later ones were added by patches, in no order.
class SearchTerms {
 public:
  std::int64_t changes = 0;  // browse_changes.n read with them
  bool usable = false;       // their counts agreed with the index's
  std::vector<std::string> terms;
  std::size_t sorted = 0;
  std::unordered_map<std::string, std::uint32_t> added;  // ids of the terms past `sorted`
  std::vector<std::int64_t> ids;                          // rows by ascending id
  std::vector<std::uint32_t> starts;  // row i's words are words[starts[i], starts[i + 1])
  std::vector<std::uint32_t> words;
  std::int64_t tokens = 0;  // words.size(): the index's token total

  // The id of `term`, added past the sorted ones when new.
  std::uint32_t id_of(const std::string& term) {
    const auto end = terms.begin() + static_cast<std::ptrdiff_t>(sorted);
    const auto at = std::lower_bound(terms.begin(), end, term);
    if (at != end && *at == term) return static_cast<std::uint32_t>(at - terms.begin());
    const auto [it, made] = added.try_emplace(term, static_cast<std::uint32_t>(terms.size()));
    if (made) terms.push_back(term);
    return it->second;
  }
};

namespace {

const char* const kTokenizer = "unicode61";
// The options of tracks_fts's tokenizer in the schema; the words must be the index's.
constexpr std::array<const char*, 2> kTokenizerArgs = {"remove_diacritics", "2"};

// The index's tokenizer, made for one read.
class Tokenizer {
 public:
  static Result<Tokenizer> of(LibraryDb& db) {
    auto api = fts5_of(db);
    if (!api) return std::unexpected(api.error());
    Tokenizer out;
    void* user = nullptr;
    int rc = (*api)->xFindTokenizer(*api, kTokenizer, &user, &out.api_);
    if (rc == SQLITE_OK) {
      rc = out.api_.xCreate(user, const_cast<const char**>(kTokenizerArgs.data()), static_cast<int>(kTokenizerArgs.size()),
                            &out.made_);
    }
    if (rc != SQLITE_OK) return std::unexpected(DbError::sqlite(rc, "cannot make the full-text tokenizer"));
    return out;
  }
  Tokenizer(Tokenizer&& other) noexcept : api_(other.api_), made_(std::exchange(other.made_, nullptr)) {}
  Tokenizer& operator=(Tokenizer&&) = delete;
  ~Tokenizer() {
    if (made_ != nullptr) api_.xDelete(made_);
  }

  // Calls `each` with every token of `text` as the index stores it.
  bool tokens(std::string_view text, int flags, const std::function<void(std::string_view)>& each) {
    if (text.empty()) return true;
    const auto call = [](void* ctx, int, const char* token, int bytes, int, int) -> int {
      const auto size = std::min(static_cast<std::size_t>(bytes), kMaxToken);
      (*static_cast<const std::function<void(std::string_view)>*>(ctx))(std::string_view(token, size));
      return SQLITE_OK;
    };
    auto* ctx = const_cast<void*>(static_cast<const void*>(&each));
    return api_.xTokenize(made_, ctx, flags, text.data(), static_cast<int>(text.size()), call) == SQLITE_OK;
  }

 private:
  Tokenizer() = default;
  fts5_tokenizer api_{};
  Fts5Tokenizer* made_ = nullptr;
};

struct TermHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One track row's texts, tokenized as the index's columns are.
constexpr const char* kRowColumns = "id, title, artist, album, album_artist";

template <typename Each>
bool row_tokens(Tokenizer& tokenizer, sqlite3_stmt* row, const Each& each) {
  const std::function<void(std::string_view)> call = each;
  for (int col = 1; col <= 4; ++col) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, col));
    if (text == nullptr) continue;
    const std::string_view view(text, static_cast<std::size_t>(sqlite3_column_bytes(row, col)));
    if (!tokenizer.tokens(view, FTS5_TOKENIZE_DOCUMENT, call)) return false;
  }
  return true;
}

// Every row's words afresh, in one pass over the tracks.
Result<std::unique_ptr<SearchTerms>> read_all(LibraryDb& db, Tokenizer& tokenizer) {
  auto out = std::make_unique<SearchTerms>();
  std::unordered_map<std::string, std::uint32_t, TermHash, std::equal_to<>> seen;
  TAVRO_TRY(stmt, db.prepare(fmt::format("SELECT {} FROM main.tracks ORDER BY id", kRowColumns)));
  sqlite3_stmt* s = stmt->handle();
  const auto add = [&](std::string_view token) {
    auto it = seen.find(token);
    if (it == seen.end()) it = seen.emplace(std::string(token), static_cast<std::uint32_t>(seen.size())).first;
    out->words.push_back(it->second);
  };
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) break;
    out->ids.push_back(sqlite3_column_int64(s, 0));
    out->starts.push_back(static_cast<std::uint32_t>(out->words.size()));
    if (!row_tokens(tokenizer, s, add)) return std::unexpected(DbError::sqlite(SQLITE_ERROR, "cannot tokenize a track"));
  }
  out->starts.push_back(static_cast<std::uint32_t>(out->words.size()));
  // Ids in byte order of the terms, so that a prefix is a run of ids.
  out->terms.resize(seen.size());
  for (auto& [term, id] : seen) out->terms[id] = term;
  std::vector<std::uint32_t> order(out->terms.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return out->terms[a] < out->terms[b]; });
  std::vector<std::uint32_t> rank(order.size());
  std::vector<std::string> sorted(order.size());
  for (std::uint32_t place = 0; place < order.size(); ++place) {
    rank[order[place]] = place;
    sorted[place] = std::move(out->terms[order[place]]);
  }
  for (auto& w : out->words) w = rank[w];
  out->terms = std::move(sorted);
  out->sorted = out->terms.size();
  out->tokens = static_cast<std::int64_t>(out->words.size());
  return out;
}

// The rows `changed` read again into `kept` (removed when gone).
sql::Status patch(LibraryDb& db, Tokenizer& tokenizer, SearchTerms& kept, const std::vector<std::int64_t>& changed) {
  TAVRO_TRY(stmt, db.prepare(fmt::format("SELECT {} FROM main.tracks WHERE id = ?1", kRowColumns)));
  // The new words of each changed row (none when gone), then one merge.
  std::vector<std::pair<bool, std::vector<std::uint32_t>>> fresh;
  fresh.reserve(changed.size());
  for (const std::int64_t id : changed) {
    stmt->reset();
    if (auto b = stmt->bind_all(id); !b) return std::unexpected(b.error());
    TAVRO_TRY(row, stmt->step());
    std::vector<std::uint32_t> words;
    if (*row) {
      const auto add = [&](std::string_view token) { words.push_back(kept.id_of(std::string(token))); };
      if (!row_tokens(tokenizer, stmt->handle(), add)) {
        return std::unexpected(DbError::sqlite(SQLITE_ERROR, "cannot tokenize a track"));
      }
    }
    fresh.emplace_back(*row, std::move(words));
  }
  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> words;
  ids.reserve(kept.ids.size() + changed.size());
  starts.reserve(kept.starts.size() + changed.size());
  words.reserve(kept.words.size());
  std::size_t c = 0;
  const auto put_fresh = [&](std::size_t k) {
    if (!fresh[k].first) return;
    ids.push_back(changed[k]);
    starts.push_back(static_cast<std::uint32_t>(words.size()));
    words.insert(words.end(), fresh[k].second.begin(), fresh[k].second.end());
  };
  for (std::size_t i = 0; i < kept.ids.size(); ++i) {
    while (c < changed.size() && changed[c] < kept.ids[i]) put_fresh(c++);
    if (c < changed.size() && changed[c] == kept.ids[i]) {
      put_fresh(c++);
      continue;
    }
    ids.push_back(kept.ids[i]);
    starts.push_back(static_cast<std::uint32_t>(words.size()));
    words.insert(words.end(), kept.words.begin() + kept.starts[i], kept.words.begin() + kept.starts[i + 1]);
  }
  while (c < changed.size()) put_fresh(c++);
  starts.push_back(static_cast<std::uint32_t>(words.size()));
  kept.ids = std::move(ids);
  kept.starts = std::move(starts);
  kept.words = std::move(words);
  kept.tokens = static_cast<std::int64_t>(kept.words.size());
  return {};
}

// The kept words of `lists` at its state, read or patched inside one read
// (so the state, the rows and the index's totals agree); null when they
// cannot be kept or used now.
Result<SearchTerms*> terms_of(LibraryDb& db, cache::UserLists& lists) {
  if (lists.changes == 0) return nullptr;
  if (lists.terms && lists.terms->changes == lists.changes) return lists.terms->usable ? lists.terms.get() : nullptr;
  TAVRO_TRY(txn, db.begin_read_unless_open());
  TAVRO_TRY(state, db.prepare("SELECT n FROM main.browse_changes"));
  TAVRO_TRY(row, state->step());
  if (!*row) return nullptr;
  TAVRO_TRY(now, state->i64(0));
  state->reset();
  // A write between the lists' stamp and this read: the statement answers.
  if (*now != lists.changes) return nullptr;
  TAVRO_TRY(tokenizer, Tokenizer::of(db));
  std::optional<std::vector<std::int64_t>> changed;
  if (lists.terms) changed = logged_tracks(db.handle(), lists.terms->changes, *now);
  if (changed) {
    if (auto s = patch(db, *tokenizer, *lists.terms, *changed); !s) {
      lists.terms.reset();
      return std::unexpected(s.error());
    }
  } else {
    lists.terms.reset();
    TAVRO_TRY(made, read_all(db, *tokenizer));
    lists.terms = std::move(*made);
  }
  auto& kept = *lists.terms;
  kept.changes = *now;
  const auto totals = index_totals(db.handle(), "tracks_fts");
  kept.usable = totals && *totals == IndexTotals{static_cast<std::int64_t>(kept.ids.size()), kept.tokens};
  if (*txn) {
    if (auto s = (*txn)->commit(); !s) return std::unexpected(s.error());
  }
  return kept.usable ? &kept : nullptr;
}

// The ids a phrase of one token matches: a run of sorted ids, and those of
// the added terms it matches.
struct Phrase {
  std::uint32_t low = 0;
  std::uint32_t count = 0;
  std::vector<bool> added;  // by id past `sorted`
  std::int64_t hits = 0;    // rows holding it
};

Phrase phrase_of(const SearchTerms& kept, std::string_view prefix) {
  Phrase out;
  const auto begin = kept.terms.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(kept.sorted);
  const auto low = std::lower_bound(begin, end, prefix, [](const std::string& t, std::string_view p) { return t < p; });
  const auto high = std::partition_point(low, end, [&](const std::string& t) { return t.starts_with(prefix); });
  out.low = static_cast<std::uint32_t>(low - begin);
  out.count = static_cast<std::uint32_t>(high - low);
  out.added.resize(kept.terms.size() - kept.sorted);
  for (std::size_t i = kept.sorted; i < kept.terms.size(); ++i) out.added[i - kept.sorted] = kept.terms[i].starts_with(prefix);
  return out;
}

}  // namespace

sql::Status keep_terms(LibraryDb& db, cache::UserLists& lists) {
  auto kept = terms_of(db, lists);
  if (!kept) return std::unexpected(kept.error());
  return {};
}

Result<std::optional<std::vector<std::int64_t>>> kept_ranked_ids(LibraryDb& db, cache::UserLists& lists,
                                                                   const std::vector<MatchGroup>& groups,
                                                                   std::size_t limit) {
  using Answer = std::optional<std::vector<std::int64_t>>;
  TAVRO_TRY(found, terms_of(db, lists));
  if (*found == nullptr) return Answer{};
  const SearchTerms& kept = **found;
  TAVRO_TRY(tokenizer, Tokenizer::of(db));

  // The phrases in the order the MATCH text names them, and the group of each.
  std::vector<Phrase> phrases;
  std::vector<std::size_t> group_of;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const auto& word : groups[g]) {
      std::vector<std::string> tokens;
      const std::function<void(std::string_view)> add = [&](std::string_view t) { tokens.emplace_back(t); };
      if (!tokenizer->tokens(word, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, add)) {
        return std::unexpected(DbError::sqlite(SQLITE_ERROR, "cannot tokenize the query"));
      }
      // A phrase of several words (or none) is the index's own matter.
      if (tokens.size() != 1) return Answer{};
      phrases.push_back(phrase_of(kept, tokens.front()));
      group_of.push_back(g);
    }
  }
  if (phrases.empty()) return Answer{};

  // The phrases each term matches, a bit each; more phrases than bits are
  // the statement's matter.
  const std::size_t n = phrases.size();
  if (n > 32) return Answer{};
  std::vector<std::uint32_t> matched_by(kept.terms.size(), 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto bit = std::uint32_t{1} << i;
    const auto& p = phrases[i];
    for (std::uint32_t w = p.low; w < p.low + p.count; ++w) matched_by[w] |= bit;
    for (std::size_t k = 0; k < p.added.size(); ++k) {
      if (p.added[k]) matched_by[kept.sorted + k] |= bit;
    }
  }
  std::vector<std::uint32_t> group_mask(groups.size(), 0);
  for (std::size_t i = 0; i < n; ++i) group_mask[group_of[i]] |= std::uint32_t{1} << i;

  // One pass: each row's instances of each phrase; the rows every group
  // matches, with their counts.
  std::vector<std::uint32_t> counts(n);
  std::vector<std::size_t> rows;
  std::vector<std::uint32_t> row_counts;
  for (std::size_t r = 0; r < kept.ids.size(); ++r) {
    std::uint32_t seen = 0;
    for (std::uint32_t k = kept.starts[r]; k < kept.starts[r + 1]; ++k) {
      const std::uint32_t m = matched_by[kept.words[k]];
      if (m == 0) continue;
      if (seen == 0) std::fill(counts.begin(), counts.end(), 0U);
      seen |= m;
      for (std::uint32_t bits = m; bits != 0; bits &= bits - 1) ++counts[static_cast<std::size_t>(std::countr_zero(bits))];
    }
    if (seen == 0) continue;
    for (std::size_t i = 0; i < n; ++i) {
      if (seen & (std::uint32_t{1} << i)) ++phrases[i].hits;
    }
    if (std::all_of(group_mask.begin(), group_mask.end(), [seen](std::uint32_t g) { return (seen & g) != 0; })) {
      rows.push_back(r);
      row_counts.insert(row_counts.end(), counts.begin(), counts.end());
    }
  }

  const std::int64_t total_rows = static_cast<std::int64_t>(kept.ids.size());
  const double avgdl = static_cast<double>(kept.tokens) / static_cast<double>(total_rows);
  std::vector<double> idf(n);
  for (std::size_t i = 0; i < n; ++i) idf[i] = bm25_idf(total_rows, phrases[i].hits);
  std::vector<std::pair<double, std::int64_t>> ranked;
  ranked.reserve(rows.size());
  std::vector<double> freq(n);
  for (std::size_t m = 0; m < rows.size(); ++m) {
    const std::size_t r = rows[m];
    for (std::size_t i = 0; i < n; ++i) freq[i] = static_cast<double>(row_counts[m * n + i]);
    const double length = static_cast<double>(kept.starts[r + 1] - kept.starts[r]);
    ranked.emplace_back(bm25_rank(idf, freq, length, avgdl), kept.ids[r]);
  }
  // The statement's sort keeps rows of equal rank in the index's order, by rowid.
  const std::size_t keep = std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end());
  std::vector<std::int64_t> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(ranked[i].second);
  return Answer(std::move(out));
}

}  // namespace detail
}  // namespace tavro_core::library::query
