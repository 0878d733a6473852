#include "library/query/search.h"

#include "base/text.h"
#include "library/db/fold.h"
#include "library/db/rank.h"
#include "library/db/rows.h"
#include "library/db/visibility.h"
#include "library/query/browse_cache.h"
#include "library/query/search_terms.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace tavro_core::library::query {
namespace {

// A quoted FTS5 prefix term: no text of the query can become syntax.
void append_term(std::string& out, std::string_view word) {
  out += '"';
  for (const char c : word) {
    if (c == '"') out += '"';
    out += c;
  }
  out += "\"*";
}

// The query's own spelling cut into runs of letters and digits, the same
// runs tokenize finds after folding.
std::vector<std::string_view> raw_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const bool word_char = text::is_alphanumeric(text::next_code_point(text, pos));
    if (word_char) {
      if (start == std::string_view::npos) start = at;
    } else if (start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

char32_t first_upper(char32_t c) {
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
  // A full upper-case mapping of one character is at most three units.
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToUpper(upper, 8, source, source_length, "", &status);
  if (U_FAILURE(status) || length <= 0 || length > 8) return c;
  UChar32 first;
  int32_t i = 0;
  U16_NEXT(upper, i, length, first);
  return static_cast<char32_t>(first);
}

// The visible tracks of `ids`, one for each in its order, none for an id
// the user does not see. From the kept list of every track when the lists
// hold one (the rows visible to the user in the lists' state), else one
// statement for all: a statement a row spent most of a keystroke.
Result<std::vector<std::optional<Track>>> visible_tracks(LibraryDb& db, UserId user, const cache::UserLists& kept,
                                                         const std::vector<std::int64_t>& ids) {
  std::vector<std::optional<Track>> out;
  out.reserve(ids.size());
  if (kept.changes != 0 && kept.track_list) {
    for (const std::int64_t id : ids) out.push_back(kept.track_list->by_id(id));
    return out;
  }
  if (ids.empty()) return out;
  std::string listed = "[";
  for (const std::int64_t id : ids) {
    if (listed.size() > 1) listed += ',';
    listed += std::to_string(id);
  }
  listed += ']';
  TAVRO_TRY(stmt, db.prepare("SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                             "WHERE (" TAVRO_VISIBLE_TO_USER ") AND t.id IN (SELECT value FROM json_each(?2))"));
  if (auto b = stmt->bind_all(user.value, listed); !b) return std::unexpected(b.error());
  TAVRO_TRY(found, sql::collect<Track>(*stmt, map_track));
  std::unordered_map<std::int64_t, std::size_t> place;
  for (std::size_t i = 0; i < found->size(); ++i) place.emplace((*found)[i].id, i);
  for (const std::int64_t id : ids) {
    const auto it = place.find(id);
    out.push_back(it == place.end() ? std::nullopt : std::optional<Track>(std::move((*found)[it->second])));
  }
  return out;
}

// The tracks of `ids` in their order; none when one of them has no visible
// track (an index out of step with the table): the statement then answers.
Result<std::optional<std::vector<Track>>> tracks_of(LibraryDb& db, UserId user, const cache::UserLists& kept,
                                                    const std::vector<std::int64_t>& ids) {
  TAVRO_TRY(found, visible_tracks(db, user, kept, ids));
  std::vector<Track> out;
  out.reserve(found->size());
  for (auto& track : *found) {
    if (!track) return std::optional<std::vector<Track>>{};
    out.push_back(std::move(*track));
  }
  return std::optional<std::vector<Track>>(std::move(out));
}

// The tracks of the full-text statement when the user sees every track:
// the best matches ranked by the index alone (or, for a short prefix, by
// the kept words, which give the same), then each track by its id, so that
// the tracks table is read for the rows returned, not for every match. The
// ranking is the statement's own (the same rows in the same order go into
// the same bm25 sort with its limit, ties kept in index order).
Result<std::optional<std::vector<Track>>> ranked_tracks(LibraryDb& db, UserId user, cache::UserLists& kept,
                                                        const std::vector<MatchGroup>& groups, std::size_t limit) {
  if (short_query(groups)) {
    TAVRO_TRY(ids, detail::kept_ranked_ids(db, kept, groups, limit));
    if (*ids) return tracks_of(db, user, kept, **ids);
  }
  TAVRO_TRY(stmt, db.prepare("SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH ?1 ORDER BY tavro_rank(tracks_fts) LIMIT ?2"));
  if (auto b = stmt->bind_all(match_text(groups), static_cast<std::int64_t>(limit)); !b) return std::unexpected(b.error());
  TAVRO_TRY(ids, sql::collect<std::int64_t>(*stmt, [](const sql::Statement& row) { return row.i64(0); }));
  return tracks_of(db, user, kept, *ids);
}

// The query's folded words as prefix terms of the folded index, all of them.
std::string folded_match_text(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    append_term(out, word);
  }
  return out;
}

// The tracks the folded index finds that the spelling's index did not, in
// its own rank order, after those: up to `limit` tracks in all.
sql::Status add_folded_tracks(LibraryDb& db, UserId user, const cache::UserLists& kept,
                              const std::vector<std::string>& words, bool all_visible, std::size_t limit,
                              std::vector<Track>& tracks) {
  if (tracks.size() >= limit) return {};
  const std::string match = folded_match_text(words);
  std::unordered_set<std::int64_t> found;
  for (const auto& t : tracks) found.insert(t.id);
  // Those already found may come again: ask for enough to fill the rest.
  const auto wanted = static_cast<std::int64_t>(limit + tracks.size());
  std::vector<Track> more;
  if (all_visible) {
    TAVRO_TRY(stmt, db.prepare("SELECT rowid FROM tracks_words WHERE tracks_words MATCH ?1 ORDER BY tavro_words_rank(tracks_words) LIMIT ?2"));
    if (auto b = stmt->bind_all(match, wanted); !b) return std::unexpected(b.error());
    TAVRO_TRY(ids, sql::collect<std::int64_t>(*stmt, [](const sql::Statement& row) { return row.i64(0); }));
    std::erase_if(*ids, [&found](std::int64_t id) { return found.contains(id); });
    TAVRO_TRY(visible, visible_tracks(db, user, kept, *ids));
    for (auto& track : *visible) {
      if (track) more.push_back(std::move(*track));
    }
  } else {
    TAVRO_TRY(stmt, db.prepare("SELECT " TAVRO_TRACK_COLUMNS
                               " FROM tracks_words w JOIN tracks t ON t.id = w.rowid JOIN libraries l ON l.id = t.library_id "
                               "WHERE (" TAVRO_VISIBLE_TO_USER ") AND tracks_words MATCH ?2 ORDER BY tavro_words_rank(tracks_words) LIMIT ?3"));
    if (auto b = stmt->bind_all(user.value, match, wanted); !b) return std::unexpected(b.error());
    TAVRO_TRY(rows, sql::collect<Track>(*stmt, map_track));
    more = std::move(*rows);
  }
  for (auto& t : more) {
    if (tracks.size() >= limit) break;
    if (found.insert(t.id).second) tracks.push_back(std::move(t));
  }
  return {};
}

}  // namespace

std::vector<MatchGroup> match_groups(std::string_view text) {
  std::vector<MatchGroup> out;
  for (const auto raw : raw_words(text)) {
    const auto folded = tokenize(raw);
    const std::string lower = text::unicode_lower(raw);
    for (const auto& word : folded) {
      // ß, æ, œ, ø, ł and đ fold to other letters here but not in the
      // index's own tokenizer, so a title is also found by its spelling.
      if (folded.size() == 1 && lower != word) out.push_back({word, lower});
      else out.push_back({word});
    }
  }
  return out;
}

std::string match_text(const std::vector<MatchGroup>& groups) {
  const bool grouped = std::any_of(groups.begin(), groups.end(), [](const MatchGroup& g) { return g.size() > 1; });
  // FTS5 reads juxtaposed phrases as AND, but not a group beside a term.
  std::string out;
  for (const auto& group : groups) {
    if (!out.empty()) out += grouped ? " AND " : " ";
    if (group.size() > 1) out += '(';
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i > 0) out += " OR ";
      append_term(out, group[i]);
    }
    if (group.size() > 1) out += ')';
  }
  return out;
}

std::string match_text(std::string_view text) { return match_text(match_groups(text)); }

std::string index_letter(const Artist& artist) {
  const std::string& key = artist.sort_key;
  if (key.empty()) return "#";
  std::size_t pos = 0;
  const char32_t c = text::next_code_point(key, pos);
  if (c < 0x80) {
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
    if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c));
    return "#";
  }
  if (!u_isUAlphabetic(static_cast<UChar32>(c))) return "#";
  std::string out;
  // Up to U+00B4 (ª, say) a letter is filed under itself.
  text::append_utf8(out, c <= 0x00B4 ? c : first_upper(c));
  return out;
}

namespace {

// The lists search matches names in, with the words of each name.
struct Names {
  const std::vector<Artist>* artists = nullptr;  // artist order, their words in kept.artist_words
  const std::vector<Album>* albums = nullptr;
  const std::vector<std::uint32_t>* by_name = nullptr;  // albums' name order, their words in kept.album_words
};

Result<Names> names_of(LibraryDb& db, UserId user, cache::UserLists& kept) {
  // The names' words are made once per state of the library, not per
  // search, and the words of a text once while it stays.
  if (!kept.words) kept.words = std::make_shared<std::unordered_map<std::string, std::string>>();
  auto& known = *kept.words;
  const auto words_of = [&known](const std::string& text) -> const std::string& {
    auto it = known.find(text);
    if (it == known.end()) it = known.emplace(text, joined_words(text)).first;
    return it->second;
  };
  Names out;
  TAVRO_TRY(all_artists, cache::artists_of(db, user, kept));
  out.artists = *all_artists;
  if (!kept.artist_words) {
    std::vector<std::string> made;
    made.reserve(out.artists->size());
    for (const auto& a : *out.artists) made.push_back(words_of(a.name));
    kept.artist_words = std::move(made);
  }
  TAVRO_TRY(all_albums, cache::albums_of(db, user, kept));
  TAVRO_TRY(by_name, cache::name_order_of(db, user, kept));
  out.albums = *all_albums;
  out.by_name = *by_name;
  if (!kept.album_words) {
    std::vector<std::string> made;
    made.reserve(out.by_name->size());
    std::string text;
    for (const std::uint32_t i : *out.by_name) {
      const auto& a = (*out.albums)[i];
      text = a.title.value_or("");
      text += ' ';
      text += a.group_artist;
      made.push_back(words_of(text));
    }
    // Names no longer listed go once they are as many as those listed.
    if (known.size() > 2 * (made.size() + out.artists->size())) kept.words.reset();
    kept.album_words = std::move(made);
  }
  return out;
}

}  // namespace

sql::Status prepare_search(LibraryDb& db, UserId user) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  auto& kept = **lists;
  TAVRO_TRY(names, names_of(db, user, kept));
  keep_rank_lengths(db);
  if (!kept.all_visible.value_or(false)) return {};
  return detail::keep_terms(db, kept);
}

namespace {

Result<SearchResults> search_words(LibraryDb& db, UserId user, std::string_view text, const std::vector<std::string>& words,
                                   std::size_t max_tracks) {
  SearchResults out;
  const std::size_t track_limit = std::min(max_tracks, SEARCH_TRACKS);
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  auto& kept = **lists;
  TAVRO_TRY(names, names_of(db, user, kept));
  const auto& all_artists = *names->artists;
  for (std::size_t i = 0; i < all_artists.size() && out.artists.size() < SEARCH_ARTISTS; ++i) {
    if (words_match_joined(words, (*kept.artist_words)[i])) out.artists.push_back(all_artists[i]);
  }
  const auto& by_name = *names->by_name;
  for (std::size_t k = 0; k < by_name.size() && out.albums.size() < SEARCH_ALBUMS; ++k) {
    if (words_match_joined(words, (*kept.album_words)[k])) out.albums.push_back((*names->albums)[by_name[k]]);
  }

  const auto groups = match_groups(text);
  if (groups.empty() || track_limit == 0) return out;
  const bool all_visible = kept.all_visible.value_or(false);
  if (all_visible) {
    TAVRO_TRY(ranked, ranked_tracks(db, user, kept, groups, track_limit));
    if (*ranked) {
      out.tracks = std::move(**ranked);
      if (auto s = add_folded_tracks(db, user, kept, words, true, track_limit, out.tracks); !s) return std::unexpected(s.error());
      return out;
    }
  }
  TAVRO_TRY(stmt, db.prepare("SELECT " TAVRO_TRACK_COLUMNS
                             " FROM tracks_fts f JOIN tracks t ON t.id = f.rowid JOIN libraries l ON l.id = t.library_id "
                             "WHERE (" TAVRO_VISIBLE_TO_USER ") AND tracks_fts MATCH ?2 ORDER BY tavro_rank(tracks_fts) LIMIT ?3"));
  if (auto b = stmt->bind_all(user.value, match_text(groups), static_cast<std::int64_t>(track_limit)); !b) {
    return std::unexpected(b.error());
  }
  TAVRO_TRY(ranked, sql::collect<Track>(*stmt, map_track));
  out.tracks = std::move(*ranked);
  if (auto s = add_folded_tracks(db, user, kept, words, false, track_limit, out.tracks); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace

Result<SearchResults> search(LibraryDb& db, UserId user, std::string_view text, std::size_t max_tracks) {
  const auto words = tokenize(text);
  if (words.empty()) return SearchResults{};
  // Every read of a search in one state of the file: a statement of its own
  // would begin a read of its own, and after another connection's commit
  // SQLite then drops its map of the file and faults it in again, once per
  // statement rather than once per search.
  TAVRO_TRY(txn, db.begin_read_unless_open());
  TAVRO_TRY(out, search_words(db, user, text, words, max_tracks));
  if (*txn) {
    if (auto s = (*txn)->commit(); !s) return std::unexpected(s.error());
  }
  return out;
}

}  // namespace tavro_core::library::query
