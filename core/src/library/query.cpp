#include "library/query.h"

#include "base/text.h"
#include "library/fold.h"
#include "library/paths.h"
#include "library/rows.h"
#include "library/visibility.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>

namespace tavro_core::library::query {
namespace {

#define TRY(var, expr)       \
  auto var = (expr);         \
  if (!var) return std::unexpected(std::move(var).error())

constexpr std::uint32_t kNoTrackNo = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t kNoYear = std::numeric_limits<std::uint16_t>::max();

std::string fold_opt(const std::optional<std::string>& s) { return s ? fold_key(*s) : std::string(); }

// "the " in any ASCII case, ending on a character boundary.
bool starts_with_article(std::string_view s) {
  if (s.size() < 4) return false;
  if (s.size() > 4 && (static_cast<unsigned char>(s[4]) & 0xC0) == 0x80) return false;
  return text::ascii_lower(s.substr(0, 4)) == "the ";
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!text::is_white_space(text::next_code_point(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

// Albums: see the album summary's columns.
Result<Album> next_album(const sql::Statement& s) {
  TRY(group, s.text(0));
  TRY(title, s.opt_text(1));
  TRY(year, s.opt_u16(2));
  TRY(count, s.i64(3));
  TRY(playable, s.i64(4));
  TRY(duration, s.opt_i64(5));
  TRY(added, s.i64(6));
  TRY(sort_name, s.opt_text(7));
  TRY(first, s.text(8));
  TRY(server, s.opt_text(9));
  Album a;
  const auto sep = first->find('\x1f');
  a.first_file = sep == std::string::npos ? join_rel_path("", *first)
                                          : join_rel_path(first->substr(0, sep), std::string_view(*first).substr(sep + 1));
  a.sort_key = sort_key(*group, *sort_name);
  a.group_artist = std::move(*group);
  a.title = std::move(*title);
  a.year = *year;
  a.tracks = *count;
  a.playable = *playable;
  a.duration_ms = duration->value_or(0);
  a.added_at = *added;
  a.server = std::move(*server);
  return a;
}

Result<Artist> next_artist(const sql::Statement& s) {
  TRY(name, s.text(0));
  TRY(albums, s.i64(1));
  TRY(tracks, s.i64(2));
  TRY(sort_name, s.opt_text(3));
  TRY(server, s.opt_text(4));
  Artist a;
  a.sort_key = sort_key(*name, *sort_name);
  a.name = std::move(*name);
  a.albums = *albums;
  a.tracks = *tracks;
  a.server = std::move(*server);
  return a;
}

template <typename T, typename Reader, typename... Args>
Result<std::vector<T>> run_list(LibraryDb& db, std::string_view sql, Reader read, const Args&... args) {
  TRY(stmt, db.prepare(sql));
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
  return sql::collect<T>(*stmt, read);
}

Result<std::optional<Track>> first_track(sql::Statement& stmt) {
  TRY(row, stmt.step());
  if (!*row) return std::optional<Track>{};
  TRY(track, map_track(stmt));
  return std::optional<Track>(std::move(*track));
}

// Keys are computed once per row (folds are not cheap), indices are sorted
// stably by them, then the rows are moved into place cycle by cycle (no
// second copy of a long list). Keys may hold views of the rows' own strings:
// the rows stay put until the keys are gone.
template <typename T, typename KeyFn>
void sort_by_key(std::vector<T>& items, KeyFn key) {
  if (items.size() < 2) return;
  using Key = decltype(key(items.front()));
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(key(item));
  std::vector<std::uint32_t> order(items.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  keys.clear();
  // order[i] names the row that belongs at i; follow each cycle once.
  for (std::uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    T held = std::move(items[start]);
    std::uint32_t at = start;
    while (order[at] != start) {
      const std::uint32_t from = order[at];
      items[at] = std::move(items[from]);
      order[at] = at;
      at = from;
    }
    items[at] = std::move(held);
    order[at] = at;
  }
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

constexpr std::string_view kAlbumsSelect =
    "SELECT t.group_artist, t.album, MIN(t.year), COUNT(*), SUM(t.playable), SUM(t.duration_ms), MAX(t.added_at), "
    "MAX(CASE WHEN t.album_artist IS NOT NULL THEN t.album_artist_sort ELSE t.artist_sort END), "
    "MIN(l.root || char(31) || t.rel_path), l.server FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE (" TAVRO_VISIBLE_TO_USER
    ") ";

// How many different server values (none counting as one) the visible
// libraries have.
Result<std::int64_t> server_groups(LibraryDb& db, UserId user) {
  TRY(stmt, db.prepare("SELECT COUNT(DISTINCT l.server) + IFNULL(MAX(l.server IS NULL), 0) FROM libraries l WHERE "
                       TAVRO_VISIBLE_TO_USER));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  TRY(row, stmt->step());
  if (!*row) return std::int64_t{0};
  return stmt->i64(0);
}

}  // namespace

std::string sort_key(std::string_view name, const std::optional<std::string>& sort_name) {
  std::string_view chosen;
  if (sort_name && !text::trim(*sort_name).empty()) {
    chosen = *sort_name;
  } else {
    chosen = trim_start(name);
    if (starts_with_article(chosen)) chosen.remove_prefix(4);
  }
  std::string folded = fold_key(text::trim(chosen));
  std::size_t pos = 0;
  while (pos < folded.size()) {
    std::size_t next = pos;
    if (text::is_alphanumeric(text::next_code_point(folded, next))) break;
    pos = next;
  }
  if (pos == folded.size()) return folded;  // nothing to sort by but the text itself
  return folded.substr(pos);
}

Result<Track> map_track(const sql::Statement& s) {
  Track t;
  TRY(id, s.i64(0));
  TRY(root, s.text(1));
  TRY(rel, s.text(2));
  TRY(title, s.text(3));
  TRY(artist, s.opt_text(4));
  TRY(album, s.opt_text(5));
  TRY(group, s.text(6));
  TRY(track_no, s.opt_u32(7));
  TRY(disc_no, s.opt_u32(8));
  TRY(year, s.opt_u16(9));
  TRY(duration, s.opt_i64(10));
  TRY(playable, s.boolean(11));
  TRY(sort_name, s.opt_text(12));
  TRY(library_id, s.i64(13));
  TRY(format, s.text(14));
  TRY(size, s.size(15));
  TRY(genre, s.opt_text(16));
  t.id = *id;
  t.path = join_rel_path(*root, *rel);
  t.rel_path = std::move(*rel);
  t.title = std::move(*title);
  t.artist = std::move(*artist);
  t.album = std::move(*album);
  t.sort_key = sort_key(*group, *sort_name);
  t.group_artist = std::move(*group);
  t.track_no = *track_no;
  t.disc_no = *disc_no;
  t.year = *year;
  t.duration_ms = *duration;
  t.playable = *playable;
  t.library_id = *library_id;
  t.format = std::move(*format);
  t.size = *size;
  t.genre = std::move(*genre);
  return t;
}

void sort_album_order(std::vector<Track>& tracks) {
  sort_by_key(tracks, [](const Track& t) {
    return std::make_tuple(t.disc_no.value_or(1), t.track_no.value_or(kNoTrackNo), fold_key(t.title),
                           std::cref(t.path));
  });
}

void sort_name_order(std::vector<Album>& albums) {
  sort_by_key(albums, [](const Album& a) {
    return std::make_tuple(fold_opt(a.title), std::string_view(a.sort_key), view(a.server));
  });
}

void sort_artist_order(std::vector<Album>& albums) {
  sort_by_key(albums, [](const Album& a) {
    return std::make_tuple(std::string_view(a.sort_key), a.year.value_or(kNoYear), fold_opt(a.title), view(a.server));
  });
}

void sort_artist_album_order(std::vector<Album>& albums, std::string_view artist) {
  sort_by_key(albums, [artist](const Album& a) {
    return std::make_tuple(a.group_artist != artist, a.year.value_or(kNoYear), fold_opt(a.title));
  });
}

void sort_library_order(std::vector<Track>& tracks) {
  sort_by_key(tracks, [](const Track& t) {
    return std::make_tuple(std::string_view(t.sort_key), fold_opt(t.album), t.disc_no.value_or(1),
                           t.track_no.value_or(kNoTrackNo), fold_key(t.title));
  });
}

Result<std::vector<Album>> albums(LibraryDb& db, UserId user, const std::optional<std::string>& artist) {
  static const std::string with_artist =
      std::string(kAlbumsSelect) +
      "AND (t.group_artist, COALESCE(t.album, '')) IN (SELECT group_artist, COALESCE(album, '') FROM tracks WHERE "
      "group_artist = ?2 OR artist = ?2) GROUP BY t.group_artist, t.album, l.server";
  static const std::string without_artist =
      std::string(kAlbumsSelect) + "AND ?2 IS NULL GROUP BY t.group_artist, t.album, l.server";
  // With one server value among the visible libraries (the usual case: only
  // this machine's folders) the server adds nothing to the grouping, and
  // without it the groups follow the tracks_album index instead of a sort.
  static const std::string one_server =
      std::string(kAlbumsSelect) + "AND ?2 IS NULL GROUP BY t.group_artist, t.album";
  if (!artist) {
    TRY(servers, server_groups(db, user));
    if (*servers <= 1) return run_list<Album>(db, one_server, next_album, user.value, artist);
  }
  return run_list<Album>(db, artist ? with_artist : without_artist, next_album, user.value, artist);
}

Result<std::vector<Track>> album_tracks(LibraryDb& db, UserId user, std::string_view group_artist,
                                        const std::optional<std::string>& title) {
  TRY(list, run_list<Track>(db,
                            "SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                            "WHERE (" TAVRO_VISIBLE_TO_USER ") AND t.group_artist = ?2 AND t.album IS ?3",
                            map_track, user.value, group_artist, title));
  sort_album_order(*list);
  return list;
}

Result<std::vector<Album>> artist_albums(LibraryDb& db, UserId user, const std::string& artist) {
  TRY(list, albums(db, user, artist));
  sort_artist_album_order(*list, artist);
  return list;
}

Result<std::vector<Album>> newest_albums(LibraryDb& db, UserId user, std::size_t count) {
  TRY(list, albums(db, user, std::nullopt));
  // Negated with saturation: -INT64_MIN does not exist.
  sort_by_key(*list, [](const Album& a) {
    return std::make_pair(a.added_at == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                                                 : -a.added_at,
                          std::string_view(a.sort_key));
  });
  if (list->size() > count) list->resize(count);
  return list;
}

Result<std::vector<Album>> albums_sorted_by_name(LibraryDb& db, UserId user) {
  TRY(list, albums(db, user, std::nullopt));
  sort_name_order(*list);
  return list;
}

Result<std::vector<Album>> albums_sorted_by_artist(LibraryDb& db, UserId user) {
  TRY(list, albums(db, user, std::nullopt));
  sort_artist_order(*list);
  return list;
}

Result<std::vector<Track>> random_tracks(LibraryDb& db, UserId user, std::size_t count) {
  const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(count, std::numeric_limits<std::int64_t>::max()));
  return run_list<Track>(db,
                         "SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                         "WHERE " TAVRO_VISIBLE_TO_USER " ORDER BY random() LIMIT ?2",
                         map_track, user.value, limit);
}

Result<std::vector<Track>> all_tracks(LibraryDb& db, UserId user) {
  TRY(list, run_list<Track>(db,
                            "SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                            "WHERE " TAVRO_VISIBLE_TO_USER,
                            map_track, user.value));
  sort_library_order(*list);
  return list;
}

Result<std::vector<Artist>> artists(LibraryDb& db, UserId user) {
  TRY(list, run_list<Artist>(db,
                             "SELECT t.group_artist, COUNT(DISTINCT COALESCE(t.album, '')), COUNT(*), "
                             "MAX(CASE WHEN t.album_artist IS NOT NULL THEN t.album_artist_sort ELSE t.artist_sort END), "
                             "l.server FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE " TAVRO_VISIBLE_TO_USER
                             " GROUP BY t.group_artist, l.server",
                             next_artist, user.value));
  sort_by_key(*list, [](const Artist& a) {
    return std::make_tuple(std::string_view(a.sort_key), std::string_view(a.name), view(a.server));
  });
  return list;
}

Result<std::vector<Genre>> genres(LibraryDb& db, UserId user) {
  TRY(rows, run_list<TextAndCounts>(
                db,
                "SELECT t.genre, COUNT(*), COUNT(DISTINCT t.group_artist || char(31) || COALESCE(t.album, '')) "
                "FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE (" TAVRO_VISIBLE_TO_USER
                ") AND t.genre IS NOT NULL AND t.genre != '' GROUP BY t.genre",
                rows::next_text_and_counts, user.value));
  std::vector<Genre> list;
  list.reserve(rows->size());
  for (auto& r : *rows) list.push_back(Genre{std::move(r.text), r.first, r.second});
  sort_by_key(list, [](const Genre& g) { return std::make_pair(fold_key(g.name), std::string_view(g.name)); });
  return list;
}

Result<LibraryStats> library_stats(LibraryDb& db, UserId user) {
  TRY(stmt, db.prepare_uncached(
                "SELECT COUNT(*), COUNT(DISTINCT t.group_artist || char(31) || COALESCE(t.album, '') || char(31) || "
                "COALESCE(l.server, '')), COUNT(DISTINCT t.group_artist || char(31) || COALESCE(l.server, '')), "
                "SUM(1 - t.playable), SUM(t.duration_ms) FROM tracks t JOIN libraries l ON l.id = t.library_id "
                "WHERE " TAVRO_VISIBLE_TO_USER));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  TRY(row, stmt->step());
  LibraryStats stats;
  if (!*row) return stats;
  TRY(tracks, stmt->i64(0));
  TRY(albums_n, stmt->i64(1));
  TRY(artists_n, stmt->i64(2));
  TRY(unplayable, stmt->opt_i64(3));
  TRY(duration, stmt->opt_i64(4));
  stats.tracks = *tracks;
  stats.albums = *albums_n;
  stats.artists = *artists_n;
  stats.unplayable = unplayable->value_or(0);
  stats.duration_ms = duration->value_or(0);
  return stats;
}

Result<std::optional<Track>> track_by_id(LibraryDb& db, UserId user, std::int64_t id) {
  TRY(stmt, db.prepare("SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                       "WHERE (" TAVRO_VISIBLE_TO_USER ") AND t.id = ?2"));
  if (auto b = stmt->bind_all(user.value, id); !b) return std::unexpected(b.error());
  return first_track(*stmt);
}

Result<std::optional<Track>> track_by_path(LibraryDb& db, UserId user, const std::filesystem::path& path) {
  TRY(libs, run_list<IdText>(db, "SELECT l.id, l.root FROM libraries l WHERE " TAVRO_USABLE_BY_USER, rows::next_id_text,
                             user.value));
  for (const auto& lib : *libs) {
    const auto rel = relative_path(path, lib.text);
    if (!rel) continue;
    TRY(stmt, db.prepare("SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                         "WHERE t.library_id = ?1 AND t.rel_path = ?2"));
    if (auto b = stmt->bind_all(lib.id, *rel); !b) return std::unexpected(b.error());
    TRY(found, first_track(*stmt));
    if (*found) return found;
  }
  return std::optional<Track>{};
}

#undef TRY

}  // namespace tavro_core::library::query
