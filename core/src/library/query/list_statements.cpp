/*
 * Reads a user's albums, artists, genres and totals straight from the tracks and libraries tables,
 * with one aggregate query for each. The user is bound as parameter 1 of the visibility condition,
 * which filters the rows before they are grouped or counted. For albums and artists, run_list is
 * given a row reader that depends on the column order of its SELECT, so the two must change
 * together. Artists and genres are sorted here after reading, while albums come back in statement
 * order and carry a sort_key for later ordering.
 */
#include "library/query/list_statements.h"

#include "base/text.h"
#include "library/db/paths.h"
#include "library/db/rows.h"
#include "library/db/visibility.h"
#include "library/query/query_order.h"
#include "library/query/query_pass.h"

#include <sqlite3.h>

#include <algorithm>
#include <tuple>

namespace tavro_core::library::query::detail {

// Splits at the first char(31), which the album query puts between the library root and the
// relative path: "/m", char(31), "A/1.mp3" becomes the root "/m" and the path "A/1.mp3". Text
// without a separator is taken as a path under an empty root.
FileText first_file_of(std::string_view first) {
  const auto sep = first.find('\x1f');
  return sep == std::string_view::npos ? join_rel_path("", first)
                                       : join_rel_path(first.substr(0, sep), first.substr(sep + 1));
}

namespace {

// Albums: see the album summary's columns.
Result<Album> next_album(const sql::Statement& s) {
  TAVRO_TRY(group, s.text(0));
  TAVRO_TRY(title, s.opt_text(1));
  TAVRO_TRY(year, s.opt_u16(2));
  TAVRO_TRY(count, s.i64(3));
  TAVRO_TRY(playable, s.i64(4));
  TAVRO_TRY(duration, s.opt_i64(5));
  TAVRO_TRY(added, s.i64(6));
  TAVRO_TRY(sort_name, s.opt_text(7));
  TAVRO_TRY(first, s.text(8));
  TAVRO_TRY(server, s.opt_text(9));
  Album a;
  a.first_file = first_file_of(*first);
  // The key is built before the next line moves the group artist out; after the move it would read
  // an emptied string.
  a.sort_key = sort_key(*group, *sort_name);
  a.group_artist = std::move(*group);
  a.title = std::move(*title);
  a.year = *year;
  a.tracks = *count;
  a.playable = *playable;
  // SUM skips NULL durations and is NULL only when every track lacks one: 200000, NULL and 100000
  // give 300000, while an album of NULLs gives 0 here.
  a.duration_ms = duration->value_or(0);
  a.added_at = *added;
  a.server = std::move(*server);
  return a;
}

Result<Artist> next_artist(const sql::Statement& s) {
  TAVRO_TRY(name, s.text(0));
  TAVRO_TRY(albums, s.i64(1));
  TAVRO_TRY(tracks, s.i64(2));
  TAVRO_TRY(sort_name, s.opt_text(3));
  TAVRO_TRY(server, s.opt_text(4));
  Artist a;
  a.sort_key = sort_key(*name, *sort_name);
  a.name = std::move(*name);
  a.albums = *albums;
  a.tracks = *tracks;
  a.server = std::move(*server);
  return a;
}

}  // namespace

void sort_artists(std::vector<Artist>& list) {
  // The name orders artists with equal sort keys, and the server orders those of the same name,
  // since the query gives one row for each artist and server.
  sort_by_key(list, [](const Artist& a) {
    return std::make_tuple(std::string_view(a.sort_key), std::string_view(a.name), view(a.server));
  });
}

void sort_genres(std::vector<Genre>& list) {
  // Names that fold to the same key are ordered by their exact text, so their order does not
  // depend on how the rows arrived.
  sort_by_key(list, [](const Genre& g) { return std::make_pair(fold_key(g.name), std::string_view(g.name)); });
}

namespace {

// ---- the statements of each list, as they stand ----
// The summary pass (summary_pass.h) gives the same answers faster; these run where it
// meets a value it does not model (and so give that value's error).

constexpr std::string_view kAlbumsSelect =
    "SELECT t.group_artist, t.album, MIN(t.year), COUNT(*), SUM(t.playable), SUM(t.duration_ms), MAX(t.added_at), "
    "MAX(CASE WHEN t.album_artist IS NOT NULL THEN t.album_artist_sort ELSE t.artist_sort END), "
    "MIN(l.root || char(31) || t.rel_path), l.server FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE (" TAVRO_VISIBLE_TO_USER
    ") ";

// How many different server values (none counting as one) the visible
// libraries have.
Result<std::int64_t> server_groups(LibraryDb& db, UserId user) {
  // COUNT(DISTINCT) ignores NULL, so the second term adds one when some library has no server.
  // Servers NULL, NULL and 'a' give 1 + 1 = 2; only NULLs give 0 + 1 = 1. With no visible library
  // MAX is NULL, and IFNULL makes the result 0.
  TAVRO_TRY(stmt, db.prepare("SELECT COUNT(DISTINCT l.server) + IFNULL(MAX(l.server IS NULL), 0) FROM libraries l WHERE "
                             TAVRO_VISIBLE_TO_USER));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::int64_t{0};
  return stmt->i64(0);
}

}  // namespace

Result<std::vector<Album>> albums_by_statement(LibraryDb& db, UserId user, const std::optional<std::string>& artist) {
  // The subquery picks albums the artist leads or merely appears on, and the outer query then
  // counts all their visible tracks, not just the artist's. COALESCE is needed because a NULL
  // title would never match through IN.
  static const std::string with_artist =
      std::string(kAlbumsSelect) +
      "AND (t.group_artist, COALESCE(t.album, '')) IN (SELECT group_artist, COALESCE(album, '') FROM tracks WHERE "
      "group_artist = ?2 OR artist = ?2) GROUP BY t.group_artist, t.album, l.server";
  // "?2 IS NULL" is true whenever this text is used; it keeps parameter 2 in the statement, so the
  // same two values can be bound to every variant.
  static const std::string without_artist =
      std::string(kAlbumsSelect) + "AND ?2 IS NULL GROUP BY t.group_artist, t.album, l.server";
  // With one server value among the visible libraries (the usual case: only
  // this machine's folders) the server adds nothing to the grouping, and
  // without it the groups follow the tracks_album index instead of a sort.
  static const std::string one_server =
      std::string(kAlbumsSelect) + "AND ?2 IS NULL GROUP BY t.group_artist, t.album";
  if (!artist) {
    TAVRO_TRY(servers, server_groups(db, user));
    if (*servers <= 1) return run_list<Album>(db, one_server, next_album, user.value, artist);
  }
  return run_list<Album>(db, artist ? with_artist : without_artist, next_album, user.value, artist);
}

Result<std::vector<Album>> albums_of_key(LibraryDb& db, UserId user, std::string_view group_artist,
                                        const std::optional<std::string>& title) {
  // IS matches a NULL album when no title is given, where = would match nothing. An album present
  // on several servers gives one row for each.
  static const std::string one_key =
      std::string(kAlbumsSelect) + "AND t.group_artist = ?2 AND t.album IS ?3 GROUP BY t.group_artist, t.album, l.server";
  return run_list<Album>(db, one_key, next_album, user.value, group_artist, title);
}

Result<std::vector<Artist>> artists_by_statement(LibraryDb& db, UserId user) {
  // COUNT(DISTINCT) would skip NULL albums, so COALESCE makes an artist's untitled tracks count as
  // one album: 'A', 'A' and NULL give 2.
  TAVRO_TRY(list, run_list<Artist>(db,
                                   "SELECT t.group_artist, COUNT(DISTINCT COALESCE(t.album, '')), COUNT(*), "
                                   "MAX(CASE WHEN t.album_artist IS NOT NULL THEN t.album_artist_sort ELSE t.artist_sort END), "
                                   "l.server FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE " TAVRO_VISIBLE_TO_USER
                                   " GROUP BY t.group_artist, l.server",
                                   next_artist, user.value));
  sort_artists(*list);
  return list;
}

Result<std::vector<Genre>> genres_by_statement(LibraryDb& db, UserId user) {
  // The char(31) keeps artist and title apart, so "ab" with "c" differs from "a" with "bc". The
  // server is not part of this key: the same album on two servers counts once within a genre.
  TAVRO_TRY(rows, run_list<TextAndCounts>(
                      db,
                      "SELECT t.genre, COUNT(*), COUNT(DISTINCT t.group_artist || char(31) || COALESCE(t.album, '')) "
                      "FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE (" TAVRO_VISIBLE_TO_USER
                      ") AND t.genre IS NOT NULL AND t.genre != '' GROUP BY t.genre",
                      rows::next_text_and_counts, user.value));
  std::vector<Genre> list;
  list.reserve(rows->size());
  for (auto& r : *rows) list.push_back(Genre{std::move(r.text), r.first, r.second});
  sort_genres(list);
  return list;
}

Result<LibraryStats> stats_by_statement(LibraryDb& db, UserId user) {
  // Unlike the genre counts, these keys include the server, so an artist found on two servers
  // counts twice, as in the artist list.
  TAVRO_TRY(stmt, db.prepare_uncached(
                      "SELECT COUNT(*), COUNT(DISTINCT t.group_artist || char(31) || COALESCE(t.album, '') || char(31) || "
                      "COALESCE(l.server, '')), COUNT(DISTINCT t.group_artist || char(31) || COALESCE(l.server, '')), "
                      "SUM(1 - t.playable), SUM(t.duration_ms) FROM tracks t JOIN libraries l ON l.id = t.library_id "
                      "WHERE " TAVRO_VISIBLE_TO_USER));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  TAVRO_TRY(row, stmt->step());
  LibraryStats stats;
  if (!*row) return stats;
  TAVRO_TRY(tracks, stmt->i64(0));
  TAVRO_TRY(albums_n, stmt->i64(1));
  TAVRO_TRY(artists_n, stmt->i64(2));
  // Over no tracks the COUNTs give 0 but both SUMs give NULL, hence the optional reads.
  TAVRO_TRY(unplayable, stmt->opt_i64(3));
  TAVRO_TRY(duration, stmt->opt_i64(4));
  stats.tracks = *tracks;
  stats.albums = *albums_n;
  stats.artists = *artists_n;
  stats.unplayable = unplayable->value_or(0);
  stats.duration_ms = duration->value_or(0);
  return stats;
}

Result<std::vector<VisibleLibrary>> visible_libraries(LibraryDb& db, UserId user) {
  TAVRO_TRY(stmt, db.prepare("SELECT l.id, l.root, l.server FROM libraries l WHERE " TAVRO_VISIBLE_TO_USER));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  std::vector<VisibleLibrary> out;
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) break;
    sqlite3_stmt* s = stmt->handle();
    VisibleLibrary lib;
    lib.id = sqlite3_column_int64(s, 0);
    const auto root = column(s, 1);
    if (root.type == SQLITE_TEXT) lib.root = std::string(root.text);
    // A root that fails this check does not end the listing: its error is stored with the library,
    // and the loop goes on to the others.
    if (auto checked = stmt->text_view(1); !checked) lib.root_error = checked.error();
    const auto server = column(s, 2);
    // The stored type tells a NULL server from one that is not text; in both cases the server
    // field keeps its default.
    lib.server_type = server.type;
    if (server.type == SQLITE_TEXT) lib.server = std::string(server.text);
    out.push_back(std::move(lib));
  }
  return out;
}

}  // namespace tavro_core::library::query::detail
