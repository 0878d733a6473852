#include "library/search.h"

#include "base/text.h"
#include "library/fold.h"
#include "library/visibility.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace tavro_core::library::query {
namespace {

#define TRY(var, expr)       \
  auto var = (expr);         \
  if (!var) return std::unexpected(std::move(var).error())

// The root locale keeps the result the same whatever the user's locale is.
std::string lower_case(std::string_view word) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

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

}  // namespace

std::string match_text(std::string_view text) {
  std::string out;
  for (const auto raw : raw_words(text)) {
    const auto folded = tokenize(raw);
    const std::string lower = lower_case(raw);
    for (const auto& word : folded) {
      if (!out.empty()) out += ' ';
      // ß, æ, œ, ø, ł and đ fold to other letters here but not in the
      // index's own tokenizer, so a title is also found by its spelling.
      if (folded.size() == 1 && lower != word) {
        out += '(';
        append_term(out, word);
        out += " OR ";
        append_term(out, lower);
        out += ')';
      } else {
        append_term(out, word);
      }
    }
  }
  return out;
}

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

Result<SearchResults> search(LibraryDb& db, UserId user, std::string_view text) {
  SearchResults out;
  const auto words = tokenize(text);
  if (words.empty()) return out;

  TRY(all_artists, artists(db, user));
  for (auto& a : *all_artists) {
    if (out.artists.size() == SEARCH_ARTISTS) break;
    if (words_match(words, a.name)) out.artists.push_back(std::move(a));
  }

  // Filtering before the stable sort keeps the order a sort of the whole
  // list would give, and sorts far fewer rows.
  TRY(all_albums, albums(db, user, std::nullopt));
  for (auto& a : *all_albums) {
    std::string words_of = a.title.value_or("");
    words_of += ' ';
    words_of += a.group_artist;
    if (words_match(words, words_of)) out.albums.push_back(std::move(a));
  }
  sort_name_order(out.albums);
  if (out.albums.size() > SEARCH_ALBUMS) out.albums.resize(SEARCH_ALBUMS);

  const std::string match = match_text(text);
  if (match.empty()) return out;
  TRY(stmt, db.prepare("SELECT " TAVRO_TRACK_COLUMNS
                       " FROM tracks_fts f JOIN tracks t ON t.id = f.rowid JOIN libraries l ON l.id = t.library_id "
                       "WHERE (" TAVRO_VISIBLE_TO_USER ") AND tracks_fts MATCH ?2 ORDER BY bm25(tracks_fts) LIMIT ?3"));
  if (auto b = stmt->bind_all(user.value, match, static_cast<std::int64_t>(SEARCH_TRACKS)); !b) {
    return std::unexpected(b.error());
  }
  TRY(tracks, sql::collect<Track>(*stmt, map_track));
  out.tracks = std::move(*tracks);
  return out;
}

#undef TRY

}  // namespace tavro_core::library::query
