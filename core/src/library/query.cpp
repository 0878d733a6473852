/*
 * Answers one user's read queries on the music library: albums, artists, genres, statistics and
 * tracks, limited to the libraries that user may see. The grouped lists come from a single scan:
 * need_summary runs Summary over the tracks, stores what it yields in the cached UserLists, and
 * runs a grouping statement for a wanted list that Summary declines to give. Album orderings are
 * lists of indices kept beside the cached album list, so they have meaning only together with it.
 * The full track list is packed by TrackListReader into shared buffers, ordered by library_order
 * and unpacked one Track at a time by TrackList::at. Shorter track queries turn rows directly into
 * Track values through TrackReader.
 */
#include "library/query.h"

#include "base/text.h"
#include "library/browse_cache.h"
#include "library/fold.h"
#include "library/paths.h"
#include "library/rows.h"
#include "library/visibility.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace tavro_core::library::query {
namespace {

// Takes the place of a missing track number in sort keys. Being the largest value, it puts
// unnumbered tracks behind the numbered ones of the same disc.
constexpr std::uint32_t kNoTrackNo = std::numeric_limits<std::uint32_t>::max();
// The same idea for years: an album without a year compares as 65535 and so comes after the
// artist's dated albums.
constexpr std::uint16_t kNoYear = std::numeric_limits<std::uint16_t>::max();

// A missing value becomes the empty string, which compares below any other text, so untitled
// albums lead wherever the earlier parts of the key are equal.
std::string fold_opt(const std::optional<std::string>& s) { return s ? fold_key(*s) : std::string(); }

// "the " in any ASCII case, ending on a character boundary.
bool starts_with_article(std::string_view s) {
  // Four bytes are the least that can hold the article and its space; a name of just "The" has
  // three and is left whole.
  if (s.size() < 4) return false;
  // A byte of the form 10xxxxxx continues a character. If the fifth byte is one, cutting after the
  // fourth would split that character, so the text counts as having no article.
  if (s.size() > 4 && (static_cast<unsigned char>(s[4]) & 0xC0) == 0x80) return false;
  return text::ascii_lower(s.substr(0, 4)) == "the ";
}

// Walks by code points rather than bytes, so the result starts on a character boundary. Text made
// of white space alone gives an empty view. The view borrows from the argument.
std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    // next_code_point moves `next` past the character it reads; pos follows only once that
    // character proved to be white space.
    if (!text::is_white_space(text::next_code_point(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

// The album's first file from "root 0x1F relative path" (no 0x1F: all of it
// is the relative path).
std::filesystem::path first_file_of(std::string_view first) {
  // The first separator is the split: "/music", 0x1F, "A/1.flac" gives the root "/music" and the
  // path "A/1.flac". A further 0x1F stays part of the relative path.
  const auto sep = first.find('\x1f');
  return sep == std::string_view::npos ? join_rel_path("", first)
                                       : join_rel_path(first.substr(0, sep), first.substr(sep + 1));
}

// Albums: see the album summary's columns.
Result<Album> next_album(const sql::Statement& s) {
  // All columns are read before the album is filled, so the first unreadable column returns its
  // error and no half-built album gets out.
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
  // The sort key reads *group, so it has to be made before the next line moves that string away.
  a.sort_key = sort_key(*group, *sort_name);
  a.group_artist = std::move(*group);
  a.title = std::move(*title);
  a.year = *year;
  a.tracks = *count;
  a.playable = *playable;
  // SUM gives NULL when none of the album's tracks has a duration; the album then shows 0.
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
  // Made before *name is moved into the artist, for the same reason as in next_album.
  a.sort_key = sort_key(*name, *sort_name);
  a.name = std::move(*name);
  a.albums = *albums;
  a.tracks = *tracks;
  a.server = std::move(*server);
  return a;
}

// Binds args to ?1, ?2 and so on in the order given, then turns each row into a T with `read`. The
// reader is taken by value, so one that remembers the row before, such as TrackReader, starts
// afresh for each list.
template <typename T, typename Reader, typename... Args>
Result<std::vector<T>> run_list(LibraryDb& db, std::string_view sql, Reader read, const Args&... args) {
  TAVRO_TRY(stmt, db.prepare(sql));
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
  return sql::collect<T>(*stmt, read);
}

// Steps the statement once. No row is a success holding an empty optional, which callers can tell
// apart from a failed read.
Result<std::optional<Track>> first_track(sql::Statement& stmt) {
  TAVRO_TRY(row, stmt.step());
  if (!*row) return std::optional<Track>{};
  TAVRO_TRY(track, map_track(stmt));
  return std::optional<Track>(std::move(*track));
}

using Order = std::vector<std::uint32_t>;

Order identity(std::size_t n) {
  Order order(n);
  // The counter is 32-bit like the indices it writes, which presumes lists of fewer than 2^32
  // items.
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  return order;
}

// For each place of the list sorted stably by key, the index of the item
// that belongs there. Keys are computed once per item (folds are not cheap)
// and may hold views of the items' own strings.
template <typename T, typename KeyFn>
Order sorted_order(const std::vector<T>& items, KeyFn key) {
  Order order = identity(items.size());
  // With nothing to compare, the keys need not be computed at all.
  if (items.size() < 2) return order;
  using Key = decltype(key(items.front()));
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(key(item));
  // Sorts the indices and leaves items and keys where they are, so views held in the keys stay
  // valid during the sort. Keys c, a, b give the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  return order;
}

// Moves the items into `order` cycle by cycle (no second copy of a long
// list); `order` is used up.
template <typename T>
void apply_order(std::vector<T>& items, Order& order) {
  // order[place] names the item that belongs at that place. With items c, a, b and order 1, 2, 0:
  // c is held, place 0 takes a, place 1 takes b, and place 2 gets c back. Each filled place is
  // marked by order[place] == place, so later starts skip it.
  for (std::uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    T held = std::move(items[start]);
    std::uint32_t at = start;
    // The cycle closes where the wanted item is the one at `start`. That one was moved out at the
    // beginning, so it comes from `held` after the loop.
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

template <typename T, typename KeyFn>
void sort_by_key(std::vector<T>& items, KeyFn key) {
  // sorted_order has already destroyed its keys when it returns. That matters because keys may
  // hold views into the items, which apply_order is about to move.
  Order order = sorted_order(items, key);
  apply_order(items, order);
}

// Copies of the first `count` items in `order`.
template <typename T>
std::vector<T> copy_in_order(const std::vector<T>& items, const Order& order,
                             std::size_t count = std::numeric_limits<std::size_t>::max()) {
  std::vector<T> out;
  // The default count is the largest size_t, so the smaller of the two is reserved rather than the
  // count itself.
  out.reserve(std::min(count, order.size()));
  for (const std::uint32_t i : order) {
    if (out.size() == count) break;
    out.push_back(items[i]);
  }
  return out;
}

// Borrows from `s`, which must outlive the result. A missing value stays missing and compares
// below any text, the empty one included.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Orders by folded title, then the artist's sort key, then server. Only the title is an owned
// string; the other parts are views into the album, so the album must stay put while the key is in
// use.
auto name_key(const Album& a) { return std::make_tuple(fold_opt(a.title), std::string_view(a.sort_key), view(a.server)); }

// Orders by artist, then year, then folded title. An artist's albums from 1999, 2005 and without a
// year come in that sequence, because the last counts as 65535.
auto artist_key(const Album& a) {
  return std::make_tuple(std::string_view(a.sort_key), a.year.value_or(kNoYear), fold_opt(a.title), view(a.server));
}

// Negated with saturation: -INT64_MIN does not exist.
auto newest_key(const Album& a) {
  // Sorting ascending by the negated time puts the newest first: 200 becomes -200, which is below
  // the -100 of an older album. The smallest value maps to the largest, so it goes to the end.
  // Albums added at the same moment fall back to the artist's sort key.
  return std::make_pair(a.added_at == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                                               : -a.added_at,
                        std::string_view(a.sort_key));
}

// Different names can share a sort key, as "The X" and "X" do. The raw name and then the server
// settle such ties, so the result does not depend on whether the summary or the statement built
// the list.
void sort_artists(std::vector<Artist>& list) {
  sort_by_key(list, [](const Artist& a) {
    return std::make_tuple(std::string_view(a.sort_key), std::string_view(a.name), view(a.server));
  });
}

// Spellings that fold alike remain separate genres but stand next to each other, with the raw name
// deciding between them.
void sort_genres(std::vector<Genre>& list) {
  sort_by_key(list, [](const Genre& g) { return std::make_pair(fold_key(g.name), std::string_view(g.name)); });
}

// ---- the statements of each list, as they stand ----
// The summary pass below gives the same answers faster; these run where it
// meets a value it does not model (and so give that value's error).

constexpr std::string_view kAlbumsSelect =
    "SELECT t.group_artist, t.album, MIN(t.year), COUNT(*), SUM(t.playable), SUM(t.duration_ms), MAX(t.added_at), "
    "MAX(CASE WHEN t.album_artist IS NOT NULL THEN t.album_artist_sort ELSE t.artist_sort END), "
    "MIN(l.root || char(31) || t.rel_path), l.server FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE (" TAVRO_VISIBLE_TO_USER
    ") ";

// How many different server values (none counting as one) the visible
// libraries have.
Result<std::int64_t> server_groups(LibraryDb& db, UserId user) {
  // COUNT(DISTINCT) skips NULL, so the second term adds one when some library has no server.
  // Servers NULL, NULL, "a" and "b" give 2 + 1 = 3. With no visible library MAX is NULL, which
  // IFNULL turns into 0.
  TAVRO_TRY(stmt, db.prepare("SELECT COUNT(DISTINCT l.server) + IFNULL(MAX(l.server IS NULL), 0) FROM libraries l WHERE "
                             TAVRO_VISIBLE_TO_USER));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::int64_t{0};
  return stmt->i64(0);
}

Result<std::vector<Album>> albums_by_statement(LibraryDb& db, UserId user, const std::optional<std::string>& artist) {
  // Selects the albums where the artist is the group artist or performs on at least one track,
  // then aggregates over all visible tracks of those albums, not just the artist's own. COALESCE
  // is needed because a NULL title would never match inside IN.
  static const std::string with_artist =
      std::string(kAlbumsSelect) +
      "AND (t.group_artist, COALESCE(t.album, '')) IN (SELECT group_artist, COALESCE(album, '') FROM tracks WHERE "
      "group_artist = ?2 OR artist = ?2) GROUP BY t.group_artist, t.album, l.server";
  // The condition on ?2 holds for each row here, since the argument is null. It keeps the
  // parameter in the text, so the three statements take the same two arguments.
  static const std::string without_artist =
      std::string(kAlbumsSelect) + "AND ?2 IS NULL GROUP BY t.group_artist, t.album, l.server";
  // With one server value among the visible libraries (the usual case: only
  // this machine's folders) the server adds nothing to the grouping, and
  // without it the groups follow the tracks_album index instead of a sort.
  static const std::string one_server =
      std::string(kAlbumsSelect) + "AND ?2 IS NULL GROUP BY t.group_artist, t.album";
  if (!artist) {
    TAVRO_TRY(servers, server_groups(db, user));
    // l.server is selected but not grouped by in this form. That is well defined only because all
    // rows carry the same server value, which the count has just established.
    if (*servers <= 1) return run_list<Album>(db, one_server, next_album, user.value, artist);
  }
  return run_list<Album>(db, artist ? with_artist : without_artist, next_album, user.value, artist);
}

Result<std::vector<Artist>> artists_by_statement(LibraryDb& db, UserId user) {
  // COUNT(DISTINCT) would pass over a NULL title, so COALESCE lets an artist's untitled tracks
  // count as one album. Grouping by server as well makes one name on two servers two artists.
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
  // Joining with a NULL title would make the whole key NULL and drop it from the count, hence the
  // COALESCE. The server is not part of the key: an album found on two servers counts once for its
  // genre.
  TAVRO_TRY(rows, run_list<TextAndCounts>(
                      db,
                      "SELECT t.genre, COUNT(*), COUNT(DISTINCT t.group_artist || char(31) || COALESCE(t.album, '')) "
                      "FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE (" TAVRO_VISIBLE_TO_USER
                      ") AND t.genre IS NOT NULL AND t.genre != '' GROUP BY t.genre",
                      rows::next_text_and_counts, user.value));
  std::vector<Genre> list;
  list.reserve(rows->size());
  // The two counts arrive in column order: tracks first, then albums.
  for (auto& r : *rows) list.push_back(Genre{std::move(r.text), r.first, r.second});
  sort_genres(list);
  return list;
}

Result<LibraryStats> stats_by_statement(LibraryDb& db, UserId user) {
  // A missing server and an empty one count as the same here, because COALESCE joins them into one
  // text. The album list, which groups by the raw value, keeps them apart.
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
  // SUM over no rows is NULL, so an empty library reads as none here and becomes 0 below. For
  // tracks, 1 - playable adds one for each that cannot be played.
  TAVRO_TRY(unplayable, stmt->opt_i64(3));
  TAVRO_TRY(duration, stmt->opt_i64(4));
  stats.tracks = *tracks;
  stats.albums = *albums_n;
  stats.artists = *artists_n;
  stats.unplayable = unplayable->value_or(0);
  stats.duration_ms = duration->value_or(0);
  return stats;
}

// ---- the summary pass ----
// One read of the visible tracks in storage order gives the albums, the
// artists, the genres and the statistics together: the grouping statements
// above each walk the album index and fetch every row out of order, which
// costs several times a plain scan. Every aggregate is reproduced exactly
// (SQLite's MIN and MAX of text compare bytes, as std::string does; the
// composite keys are the same 0x1F-joined texts) and the albums come in the
// statements' order (group artist, title, server; none first). A value the
// statements would read differently (another storage class, an integer
// sum that could overflow, text that is not UTF-8, a year out of range)
// leaves the lists that use it to their statement.

enum Uses : unsigned { kAlbums = 1, kArtists = 2, kGenres = 4, kStats = 8, kAll = 15 };

// Libraries with the same server share a slot, so servers can be compared as integers during the
// scan: servers none, "a", none get the slots 0, 1, 0.
struct VisibleLibrary {
  std::int64_t id = 0;
  std::string root;  // its bytes, when text
  std::uint32_t slot = 0;  // which of the distinct server values
};

// Running aggregates for one combination of server, group artist and title. A missing title and an
// empty one make different groups, as GROUP BY does. Optional fields stay empty until a value that
// is not NULL arrives, just as the SQL aggregates would give NULL.
struct AlbumGroup {
  std::uint32_t slot = 0;
  std::string group;
  std::optional<std::string> title;
  std::optional<std::int64_t> min_year;
  std::int64_t tracks = 0;
  std::int64_t playable = 0;
  std::optional<std::int64_t> duration;
  // Starts at the smallest value so that the first time added replaces it without a special case.
  std::int64_t max_added = std::numeric_limits<std::int64_t>::min();
  std::optional<std::string> max_sort;
  std::uint32_t first_library = 0;  // index into the visible libraries
  std::string first_rel;
};

// One column's value with its storage class. The text borrows SQLite's own buffer and ends with
// the next step of the statement, so whatever has to last must be copied.
struct ColumnView {
  int type = SQLITE_NULL;
  std::string_view text;
  std::int64_t integer = 0;
};

ColumnView column(sqlite3_stmt* s, int col) {
  ColumnView v;
  // The type is asked for first and the value is read only in its own class, because SQLite would
  // otherwise convert it, for instance a number into text. The summary has to notice such values
  // instead of accepting the conversion.
  v.type = sqlite3_column_type(s, col);
  if (v.type == SQLITE_TEXT) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    v.text = std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
  } else if (v.type == SQLITE_INTEGER) {
    v.integer = sqlite3_column_int64(s, col);
  }
  return v;
}

bool text_or_null(const ColumnView& v) { return v.type == SQLITE_TEXT || v.type == SQLITE_NULL; }

// The length in front keeps joined parts from running into each other: without it "ab" + "c" and
// "a" + "bc" would make the same key. The key stays in memory, so the machine's byte order does
// not matter.
void append_sized(std::string& key, std::string_view part) {
  const auto n = static_cast<std::uint32_t>(part.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(part);
}

struct TextHash {
  using is_transparent = void;
  // Hashing a view gives the same result as hashing the equal string, so lookups can use a view
  // without building a std::string first.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextIds = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

// Hands out ids 0, 1, 2 in order of first appearance. Callers with a vector indexed by id
// recognise a new key by the id being equal to that vector's size, so they must append exactly one
// element each time that happens.
std::uint32_t id_of(TextIds& ids, std::string_view key) {
  auto it = ids.find(key);
  if (it != ids.end()) return it->second;
  // Taken before the insertion, while the map's size is still the number of earlier keys.
  const auto id = static_cast<std::uint32_t>(ids.size());
  ids.emplace(std::string(key), id);
  return id;
}

bool valid(const std::optional<std::string>& s) { return !s || text::is_valid_utf8(*s); }

// Collects the aggregates in read() and shapes them into lists afterwards. The counters add up and
// are not reset, so an object serves one successful read; the list methods change nothing and can
// be called in any order after it.
class Summary {
 public:
  Result<void> read(LibraryDb& db, UserId user) {
    // Libraries come first: the track scan looks up each row's library in visible_ and groups by
    // its slot.
    if (auto s = read_libraries(db, user); !s) return s;
    return read_tracks(db);
  }

  // Each list, or none when its statement has to answer.
  std::optional<std::vector<Album>> albums() const;
  std::optional<std::vector<Artist>> artists() const;
  std::optional<std::vector<Genre>> genres() const;
  std::optional<LibraryStats> stats() const;
  // True when the scan left out no row, which also means no row with an unreadable library id.
  bool all_visible() const { return hidden_ == 0; }

 private:
  Result<void> read_libraries(LibraryDb& db, UserId user);
  Result<void> read_tracks(LibraryDb& db);
  void add_row(sqlite3_stmt* s, std::uint32_t lib);
  std::uint32_t group_of(std::uint32_t slot, std::string_view group, const ColumnView& title);
  bool before(std::uint32_t lib_a, std::string_view rel_a, std::uint32_t lib_b, std::string_view rel_b) const;
  std::string first_text(const AlbumGroup& g) const {
    return visible_[g.first_library].root + '\x1f' + g.first_rel;
  }
  // Leaves out the server and treats a missing title as an empty one, matching the COALESCE in the
  // genre and statistics statements. That is coarser than the key used by group_of.
  std::string album_key(const AlbumGroup& g) const { return g.group + '\x1f' + g.title.value_or(""); }

  std::vector<VisibleLibrary> visible_;
  std::vector<std::optional<std::string>> servers_;  // by slot
  unsigned odd_ = 0;                                 // lists left to their statement
  bool servers_valid_ = true;

  // Indexed by the ids in group_ids_, so the two grow together. Groups are never removed during
  // the scan.
  std::vector<AlbumGroup> groups_;
  TextIds group_ids_;
  std::string key_;  // scratch for group_ids_
  // The group of the previous row: rows of an album mostly come together.
  std::uint32_t last_group_ = std::numeric_limits<std::uint32_t>::max();

  std::vector<std::string> genre_names_;
  std::vector<std::int64_t> genre_tracks_;
  TextIds genre_ids_;
  std::uint32_t last_genre_ = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> genre_groups_;  // (genre, group), repeats of the last dropped

  std::int64_t rows_ = 0;
  std::int64_t hidden_ = 0;  // tracks of libraries the user does not see
  std::int64_t unplayable_ = 0;
  // Empty until a track with a duration is seen, as SUM would be NULL.
  std::optional<std::int64_t> duration_;
  // Sum of |duration| so far: while it fits, no order of summing overflows,
  // so SQLite's running sums cannot either.
  std::int64_t duration_bound_ = 0;
};

Result<void> Summary::read_libraries(LibraryDb& db, UserId user) {
  TAVRO_TRY(stmt, db.prepare("SELECT l.id, l.root, l.server FROM libraries l WHERE " TAVRO_VISIBLE_TO_USER));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) break;
    sqlite3_stmt* s = stmt->handle();
    VisibleLibrary lib;
    lib.id = sqlite3_column_int64(s, 0);
    const auto root = column(s, 1);
    if (root.type == SQLITE_TEXT) {
      lib.root = root.text;
    } else {
      // Of the four lists, just the albums use the root, for their first file, so the others can
      // still come from the summary.
      odd_ |= kAlbums;
    }
    const auto server = column(s, 2);
    std::optional<std::string> value;
    if (server.type == SQLITE_TEXT) {
      value = std::string(server.text);
    } else if (server.type != SQLITE_NULL) {
      // Genres ignore the server, so they are the one list not affected by a value of another
      // kind.
      odd_ |= kAlbums | kArtists | kStats;
    }
    // A missing server is a value like any other here, so all libraries without one share a slot.
    // The search is linear over the distinct servers.
    auto slot = std::find(servers_.begin(), servers_.end(), value);
    if (slot == servers_.end()) slot = servers_.insert(servers_.end(), std::move(value));
    lib.slot = static_cast<std::uint32_t>(slot - servers_.begin());
    visible_.push_back(std::move(lib));
  }
  servers_valid_ = std::all_of(servers_.begin(), servers_.end(), [](const auto& s) { return valid(s); });
  // The statistics stay with the summary: they count distinct servers by their bytes and never
  // return the text, so encoding makes no difference to them.
  if (!servers_valid_) odd_ |= kAlbums | kArtists;
  return {};
}

Result<void> Summary::read_tracks(LibraryDb& db) {
  // Reads every track without a join and checks visibility in code. This keeps the scan in plain
  // storage order and lets it count the tracks that are left out.
  TAVRO_TRY(stmt, db.prepare("SELECT t.library_id, t.group_artist, t.album, t.year, t.playable, t.duration_ms, t.added_at, "
                             "CASE WHEN t.album_artist IS NOT NULL THEN t.album_artist_sort ELSE t.artist_sort END, "
                             "t.rel_path, t.genre FROM tracks t"));
  sqlite3_stmt* s = stmt->handle();
  std::uint32_t last_lib = 0;
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) break;
    if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) {
      odd_ = kAll;  // which library is it in?
      // A row that cannot be placed counts as hidden, so all_visible() does not claim more than
      // was seen.
      ++hidden_;
      continue;
    }
    const std::int64_t id = sqlite3_column_int64(s, 0);
    // Remembers the library of the row before and searches again only when the id changes. The
    // bound check covers a user with no visible libraries.
    if (last_lib >= visible_.size() || visible_[last_lib].id != id) {
      auto it = std::find_if(visible_.begin(), visible_.end(), [id](const auto& l) { return l.id == id; });
      // Tracks of other libraries are only counted. Their remaining columns are not looked at, so
      // odd values in them do not turn any list over to its statement.
      if (it == visible_.end()) {
        ++hidden_;
        continue;
      }
      last_lib = static_cast<std::uint32_t>(it - visible_.begin());
    }
    add_row(s, last_lib);
  }
  return {};
}

std::uint32_t Summary::group_of(std::uint32_t slot, std::string_view group, const ColumnView& title) {
  const bool untitled = title.type == SQLITE_NULL;
  // The starting value is larger than any size, so the first row always goes on to the map lookup.
  if (last_group_ < groups_.size()) {
    const auto& g = groups_[last_group_];
    // has_value() != untitled is true when both titles are missing or both are present; their
    // texts are compared only in the second case.
    if (g.slot == slot && g.group == group && g.title.has_value() != untitled && (untitled || *g.title == title.text)) {
      return last_group_;
    }
  }
  key_.clear();
  key_.append(reinterpret_cast<const char*>(&slot), sizeof slot);
  append_sized(key_, group);
  // The marker separates a missing title from an empty one, since both add no bytes after it. The
  // title comes last and so needs no length in front.
  key_.push_back(untitled ? '\0' : '\1');
  key_.append(title.text);
  const auto id = id_of(group_ids_, key_);
  // An id equal to the vector's size means the key is new, and the group is appended at exactly
  // that index.
  if (id == groups_.size()) {
    AlbumGroup g;
    g.slot = slot;
    g.group = group;
    if (!untitled) g.title = std::string(title.text);
    groups_.push_back(std::move(g));
  }
  last_group_ = id;
  return id;
}

// Compares as MIN over the joined texts does. Within one library the roots are equal and the
// relative paths decide. Otherwise the separator takes part: "/m" followed by 0x1F sorts after a
// root "/m" followed by a tab (0x09), while comparing the bare roots would say the opposite.
bool Summary::before(std::uint32_t lib_a, std::string_view rel_a, std::uint32_t lib_b, std::string_view rel_b) const {
  if (lib_a == lib_b) return rel_a < rel_b;
  std::string a = visible_[lib_a].root + '\x1f';
  a += rel_a;
  std::string b = visible_[lib_b].root + '\x1f';
  b += rel_b;
  return a < b;
}

void Summary::add_row(sqlite3_stmt* s, std::uint32_t lib) {
  const auto group = column(s, 1);
  const auto title = column(s, 2);
  // Without a readable group artist and title the row belongs to no group. All four lists depend
  // on the grouping, so all are left to their statements.
  if (group.type != SQLITE_TEXT || !text_or_null(title)) {
    odd_ = kAll;
    return;
  }
  const std::uint32_t gid = group_of(visible_[lib].slot, group.text, title);
  // The reference stays valid to the end of the method because groups_ does not grow again before
  // the next row.
  AlbumGroup& g = groups_[gid];
  ++g.tracks;
  ++rows_;

  const auto year = column(s, 3);
  if (year.type == SQLITE_INTEGER) {
    // NULL years are skipped, as MIN does. The range is checked later in albums(), since only the
    // smallest year is ever converted.
    g.min_year = g.min_year ? std::min(*g.min_year, year.integer) : year.integer;
  } else if (year.type != SQLITE_NULL) {
    odd_ |= kAlbums;
  }
  const auto playable = column(s, 4);
  // Only 0 and 1 are taken, which keeps both sums far from overflow and lets 1 - playable count
  // the unplayable tracks.
  if (playable.type == SQLITE_INTEGER && (playable.integer == 0 || playable.integer == 1)) {
    g.playable += playable.integer;
    unplayable_ += 1 - playable.integer;
  } else {
    odd_ |= kAlbums | kStats;
  }
  const auto duration = column(s, 5);
  if (duration.type == SQLITE_INTEGER) {
    const std::int64_t v = duration.integer;
    // The smallest integer is tested first because negating it would overflow. The builtin reports
    // overflow and still stores the wrapped sum in duration_bound_.
    if (v == std::numeric_limits<std::int64_t>::min() || __builtin_add_overflow(duration_bound_, v < 0 ? -v : v, &duration_bound_)) {
      odd_ |= kAlbums | kStats;
      // Raising the bound to the maximum makes any later nonzero duration fail the test as well,
      // so the two sums below never overflow although the scan goes on.
      duration_bound_ = std::numeric_limits<std::int64_t>::max();
    } else {
      g.duration = g.duration.value_or(0) + v;
      duration_ = duration_.value_or(0) + v;
    }
  } else if (duration.type != SQLITE_NULL) {
    odd_ |= kAlbums | kStats;
  }
  const auto added = column(s, 6);
  if (added.type == SQLITE_INTEGER) {
    g.max_added = std::max(g.max_added, added.integer);
  } else {
    odd_ |= kAlbums;
  }
  const auto sort = column(s, 7);
  if (sort.type == SQLITE_TEXT) {
    // Keeps the largest text by bytes. A track without a sort name leaves the earlier maximum
    // alone.
    if (!g.max_sort || sort.text > *g.max_sort) g.max_sort = std::string(sort.text);
  } else if (sort.type != SQLITE_NULL) {
    odd_ |= kAlbums | kArtists;
  }
  const auto rel = column(s, 8);
  if (rel.type == SQLITE_TEXT) {
    // The group's first row is taken without comparing. Otherwise the empty first_rel of a new
    // group would sort below a real path and never be replaced. The test relies on g.tracks having
    // been raised above.
    if (g.tracks == 1 || before(lib, rel.text, g.first_library, g.first_rel)) {
      g.first_library = lib;
      g.first_rel = rel.text;
    }
  } else {
    odd_ |= kAlbums;
  }
  const auto genre = column(s, 9);
  // A missing or empty genre is no genre, the same condition as in the genre statement.
  if (genre.type == SQLITE_TEXT && !genre.text.empty()) {
    std::uint32_t id = last_genre_;
    if (id >= genre_names_.size() || genre_names_[id] != genre.text) {
      id = id_of(genre_ids_, genre.text);
      // A new genre adds one element to both vectors, so names and counts share the index that
      // id_of gave.
      if (id == genre_names_.size()) {
        genre_names_.emplace_back(genre.text);
        genre_tracks_.push_back(0);
      }
      last_genre_ = id;
    }
    ++genre_tracks_[id];
    // Twelve tracks of one album and genre in a row add a single pair. Pairs that return after
    // another one remain and are removed in genres().
    if (genre_groups_.empty() || genre_groups_.back() != std::make_pair(id, gid)) genre_groups_.emplace_back(id, gid);
  } else if (!text_or_null(genre)) {
    odd_ |= kGenres;
  }
}

std::optional<std::vector<Album>> Summary::albums() const {
  if (odd_ & kAlbums) return std::nullopt;
  Order order = identity(groups_.size());
  // An unstable sort is enough, since no two groups agree in all three parts. A missing title or
  // server compares below any text, as NULL does in SQLite.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto& x = groups_[a];
    const auto& y = groups_[b];
    return std::tie(x.group, x.title, servers_[x.slot]) < std::tie(y.group, y.title, servers_[y.slot]);
  });
  std::vector<Album> out;
  out.reserve(groups_.size());
  for (const std::uint32_t i : order) {
    const auto& g = groups_[i];
    const std::string first = first_text(g);
    // One unreadable text gives up the whole list, not just this album, so that the statement runs
    // and reports its own error.
    if (!text::is_valid_utf8(g.group) || !valid(g.title) || !valid(g.max_sort) || !text::is_valid_utf8(first)) {
      return std::nullopt;
    }
    // A year such as -1 or 70000 does not fit the 16-bit field and is left to the statement too.
    if (g.min_year && (*g.min_year < 0 || *g.min_year > std::numeric_limits<std::uint16_t>::max())) return std::nullopt;
    Album a;
    a.group_artist = g.group;
    a.first_file = first_file_of(first);
    a.sort_key = sort_key(g.group, g.max_sort);
    a.server = servers_[g.slot];
    a.title = g.title;
    a.tracks = g.tracks;
    a.playable = g.playable;
    a.duration_ms = g.duration.value_or(0);
    // The starting value cannot show up here: each group has a row, and a time that was not an
    // integer has already excluded the album list.
    a.added_at = g.max_added;
    if (g.min_year) a.year = static_cast<std::uint16_t>(*g.min_year);
    out.push_back(std::move(a));
  }
  return out;
}

// Merges the album groups of one artist and server, so no second look at the tracks is needed. The
// accumulators point into groups_, which does not change while this runs.
std::optional<std::vector<Artist>> Summary::artists() const {
  if (odd_ & kArtists) return std::nullopt;
  struct Acc {
    std::uint32_t slot = 0;
    const std::string* name = nullptr;
    const std::optional<std::string>* max_sort = nullptr;
    std::int64_t groups = 0;
    std::int64_t tracks = 0;
    bool untitled = false;
    bool empty_title = false;
  };
  std::vector<Acc> accs;
  TextIds ids;
  std::string key;
  for (const auto& g : groups_) {
    key.clear();
    key.append(reinterpret_cast<const char*>(&g.slot), sizeof g.slot);
    key.append(g.group);
    const auto id = id_of(ids, key);
    if (id == accs.size()) accs.push_back(Acc{g.slot, &g.group, &g.max_sort});
    Acc& a = accs[id];
    // Groups of one artist and server differ in title, so counting groups counts titles. Groups
    // titled none, "" and "X" count three, and the correction below makes that two albums.
    ++a.groups;
    a.tracks += g.tracks;
    // Takes the larger sort name by pointer, so the string is copied only once, inside the sort
    // key of the finished artist.
    if (g.max_sort && (!*a.max_sort || *g.max_sort > **a.max_sort)) a.max_sort = &g.max_sort;
    if (!g.title) a.untitled = true;
    if (g.title && g.title->empty()) a.empty_title = true;
  }
  std::vector<Artist> out;
  out.reserve(accs.size());
  for (const auto& a : accs) {
    if (!text::is_valid_utf8(*a.name) || !valid(*a.max_sort)) return std::nullopt;
    Artist artist;
    artist.name = *a.name;
    artist.sort_key = sort_key(*a.name, *a.max_sort);
    artist.server = servers_[a.slot];
    // COALESCE(album, '') makes one title of none and the empty one.
    artist.albums = a.groups - (a.untitled && a.empty_title ? 1 : 0);
    artist.tracks = a.tracks;
    out.push_back(std::move(artist));
  }
  sort_artists(out);
  return out;
}

std::optional<std::vector<Genre>> Summary::genres() const {
  if (odd_ & kGenres) return std::nullopt;
  // The album of a genre is group artist 0x1F title, whatever the server.
  std::vector<std::uint32_t> album_of(groups_.size());
  TextIds ids;
  // Groups that differ in server only, or in having no title against an empty one, receive the
  // same album id here.
  for (std::size_t i = 0; i < groups_.size(); ++i) album_of[i] = id_of(ids, album_key(groups_[i]));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(genre_groups_.size());
  for (const auto& [genre, group] : genre_groups_) pairs.emplace_back(genre, album_of[group]);
  std::sort(pairs.begin(), pairs.end());
  // If genre 0 occurs with groups 4 and 7, and both are album 2, the pair (0, 2) appears twice.
  // Sorting brings the copies together and unique leaves one, so the album counts once for the
  // genre.
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::int64_t> albums(genre_names_.size(), 0);
  for (const auto& p : pairs) ++albums[p.first];
  std::vector<Genre> out;
  out.reserve(genre_names_.size());
  for (std::size_t i = 0; i < genre_names_.size(); ++i) {
    if (!text::is_valid_utf8(genre_names_[i])) return std::nullopt;
    out.push_back(Genre{genre_names_[i], genre_tracks_[i], albums[i]});
  }
  sort_genres(out);
  return out;
}

std::optional<LibraryStats> Summary::stats() const {
  if (odd_ & kStats) return std::nullopt;
  std::unordered_set<std::string, TextHash, std::equal_to<>> albums;
  std::unordered_set<std::string, TextHash, std::equal_to<>> artists;
  // Uses sets because several groups can fall together under the coarser keys, for instance a
  // missing title and an empty one. Only the sizes matter, so the texts are not checked for valid
  // UTF-8.
  for (const auto& g : groups_) {
    const std::string server = servers_[g.slot].value_or("");
    albums.insert(album_key(g) + '\x1f' + server);
    artists.insert(g.group + '\x1f' + server);
  }
  LibraryStats stats;
  stats.tracks = rows_;
  stats.albums = static_cast<std::int64_t>(albums.size());
  stats.artists = static_cast<std::int64_t>(artists.size());
  stats.unplayable = unplayable_;
  stats.duration_ms = duration_.value_or(0);
  return stats;
}

using cache::UserLists;

// Fills the four lists the summary gives, those it cannot by their
// statements; the first failure leaves the lists as they were.
Result<void> need_summary(LibraryDb& db, UserId user, UserLists& lists, unsigned wanted) {
  const unsigned missing = (lists.albums ? 0u : kAlbums) | (lists.artists ? 0u : kArtists) |
                           (lists.genres ? 0u : kGenres) | (lists.stats ? 0u : kStats);
  // Everything wanted is already cached, so the database is not touched.
  if ((missing & wanted) == 0) return {};
  Summary summary;
  if (auto s = summary.read(db, user); !s) return s;
  // Each list not yet cached is built, wanted or not: the scan has been paid for, and a later call
  // for another list can then be answered at once.
  std::optional<std::vector<Album>> albums = lists.albums ? std::nullopt : summary.albums();
  std::optional<std::vector<Artist>> artists = lists.artists ? std::nullopt : summary.artists();
  std::optional<std::vector<Genre>> genres = lists.genres ? std::nullopt : summary.genres();
  std::optional<LibraryStats> stats = lists.stats ? std::nullopt : summary.stats();
  // Statements run only for lists the caller asked for. An unwanted list that the summary declined
  // stays missing until someone wants it.
  if ((wanted & kAlbums) && !lists.albums && !albums) {
    TAVRO_TRY(list, albums_by_statement(db, user, std::nullopt));
    albums = std::move(*list);
  }
  if ((wanted & kArtists) && !lists.artists && !artists) {
    TAVRO_TRY(list, artists_by_statement(db, user));
    artists = std::move(*list);
  }
  if ((wanted & kGenres) && !lists.genres && !genres) {
    TAVRO_TRY(list, genres_by_statement(db, user));
    genres = std::move(*list);
  }
  if ((wanted & kStats) && !lists.stats && !stats) {
    TAVRO_TRY(got, stats_by_statement(db, user));
    stats = *got;
  }
  if (!lists.all_visible) lists.all_visible = summary.all_visible();
  // From here nothing returns an error, so the cache is changed only once all the wanted lists are
  // at hand.
  if (albums) lists.albums = std::move(albums);
  if (artists) lists.artists = std::move(artists);
  if (genres) lists.genres = std::move(genres);
  if (stats) lists.stats = stats;
  return {};
}

template <typename KeyFn>
Result<const Order*> need_order(LibraryDb& db, UserId user, UserLists& lists, std::optional<Order> UserLists::*field,
                                KeyFn key) {
  // The order consists of indices into lists.albums, so that list has to exist first.
  if (auto s = need_summary(db, user, lists, kAlbums); !s) return std::unexpected(s.error());
  auto& order = lists.*field;
  // Sorted once per ordering and then reused. The returned pointer leads into `lists` and is valid
  // as long as that keeps the order.
  if (!order) order = sorted_order(*lists.albums, key);
  return &*order;
}

// ---- all tracks ----

// map_track with the sort key and the root's path kept from the row before:
// rows of one artist, and of one library, come together.
class TrackReader {
 public:
  Result<Track> operator()(const sql::Statement& s);

 private:
  // Tells "no row read yet" from a root that is the empty text; has_key_ below does the same for
  // the group artist and sort name.
  bool has_root_ = false;
  std::string root_text_;
  std::filesystem::path root_;
  bool has_key_ = false;
  std::string key_group_;
  std::optional<std::string> key_sort_name_;
  std::string key_;
};

// True when column `col` holds exactly the text `known` (null for NULL): a value read
// and checked for the row before needs no second check.
bool same_text(const sql::Statement& s, int col, const std::string* known) {
  sqlite3_stmt* h = s.handle();
  const int type = sqlite3_column_type(h, col);
  if (type == SQLITE_NULL) return known == nullptr;
  if (type != SQLITE_TEXT || !known) return false;
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(h, col));
  // Lengths are compared first, and memcmp is skipped for empty texts, where there are no bytes to
  // look at.
  return n == known->size() && (n == 0 || std::memcmp(sqlite3_column_text(h, col), known->data(), n) == 0);
}

Result<Track> TrackReader::operator()(const sql::Statement& s) {
  Track t;
  TAVRO_TRY(id, s.i64(0));
  // The path object is rebuilt only when the root changes; a thousand rows from one folder build
  // it once.
  if (!has_root_ || !same_text(s, 1, &root_text_)) {
    TAVRO_TRY(root, s.text(1));
    root_text_ = std::move(*root);
    root_ = root_text_;
    has_root_ = true;
  }
  TAVRO_TRY(rel, s.text(2));
  TAVRO_TRY(title, s.text(3));
  TAVRO_TRY(artist, s.opt_text(4));
  TAVRO_TRY(album, s.opt_text(5));
  TAVRO_TRY(group, s.text(6));
  TAVRO_TRY(track_no, s.opt_u32(7));
  TAVRO_TRY(disc_no, s.opt_u32(8));
  TAVRO_TRY(year, s.opt_u16(9));
  TAVRO_TRY(duration, s.opt_i64(10));
  TAVRO_TRY(playable, s.boolean(11));
  // The sort key depends on the group artist and the sort name alone, so it is kept while both are
  // unchanged.
  if (!has_key_ || *group != key_group_ || !same_text(s, 12, key_sort_name_ ? &*key_sort_name_ : nullptr)) {
    TAVRO_TRY(sort_name, s.opt_text(12));
    key_ = sort_key(*group, *sort_name);
    key_group_ = *group;
    key_sort_name_ = std::move(*sort_name);
    has_key_ = true;
  }
  TAVRO_TRY(library_id, s.i64(13));
  TAVRO_TRY(format, s.text(14));
  TAVRO_TRY(size, s.size(15));
  TAVRO_TRY(genre, s.opt_text(16));
  t.id = *id;
  // Needs *rel, so it comes before the move on the next line.
  t.path = join_rel_path(root_, *rel);
  t.rel_path = std::move(*rel);
  t.title = std::move(*title);
  t.artist = std::move(*artist);
  t.album = std::move(*album);
  // Copied, not moved, because the next row may use the same key.
  t.sort_key = key_;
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

// Library order without comparing texts row against row: the (sort key,
// folded album) pairs are few and ranked once, rows are bucketed by rank in
// statement order, and each bucket is sorted by disc, number and folded
// title (folded only where disc and number tie). The same as a stable sort
// by the whole key. `rows` gives, for a row index, sort_key (a view),
// album (an optional view), disc_no, track_no (optionals) and title (a view).
template <typename Rows>
Order library_order(const Rows& rows, std::size_t n) {
  std::vector<std::uint32_t> prefix(n);
  std::vector<std::pair<std::string_view, std::string>> prefixes;
  TextIds ids;
  std::string key;
  std::string folded_album;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view sort = rows.sort_key(i);
    const std::optional<std::string_view> album = rows.album(i);
    // A row with the same sort key and album as the one before shares its prefix, which saves
    // folding the album again for each track.
    if (i > 0 && sort == rows.sort_key(i - 1) && album == rows.album(i - 1)) {
      prefix[i] = prefix[i - 1];
      continue;
    }
    folded_album = album ? fold_key(*album) : std::string();
    key.clear();
    append_sized(key, sort);
    key += folded_album;
    const auto id = id_of(ids, key);
    // The sort key is stored as a view into `rows`, whose texts must therefore stay in place until
    // the order is finished. The folded album is a new string and is copied.
    if (id == prefixes.size()) prefixes.emplace_back(sort, folded_album);
    prefix[i] = id;
  }
  Order rank_of = sorted_order(prefixes, [](const auto& p) { return std::tie(p.first, p.second); });
  std::vector<std::uint32_t> rank(prefixes.size());
  // Turns the sorted list around: rank_of[r] is the prefix at rank r, while rank[id] is the rank
  // of a prefix.
  for (std::uint32_t r = 0; r < rank_of.size(); ++r) rank[rank_of[r]] = r;

  std::vector<std::uint32_t> start(prefixes.size() + 1, 0);
  // A counting sort. Rows of rank 1, 0, 1 make the counts 0, 1, 2, which the next loop sums to 0,
  // 1, 3: bucket 0 covers place 0 and bucket 1 covers places 1 and 2. The resulting order is 1, 0,
  // 2.
  for (std::size_t i = 0; i < n; ++i) ++start[rank[prefix[i]] + 1];
  for (std::size_t r = 0; r < prefixes.size(); ++r) start[r + 1] += start[r];
  Order order(n);
  {
    // A separate copy moves forward as rows are placed, because `start` is still needed below as
    // the bounds of each bucket.
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i) order[fill[rank[prefix[i]]]++] = i;
  }
  auto numbers = [&](std::uint32_t i) {
    // A missing disc counts as disc 1, so its tracks mix with those marked as disc 1. A missing
    // track number goes to the end of its disc.
    return std::make_pair(rows.disc_no(i).value_or(1), rows.track_no(i).value_or(kNoTrackNo));
  };
  std::vector<std::string> titles;
  for (std::size_t r = 0; r < prefixes.size(); ++r) {
    const auto first = order.begin() + start[r];
    const auto last = order.begin() + start[r + 1];
    if (last - first < 2) continue;
    // The bucket holds its rows in statement order, and the stable sort keeps that order where
    // disc and number are equal.
    std::stable_sort(first, last, [&](std::uint32_t a, std::uint32_t b) { return numbers(a) < numbers(b); });
    // Steps through runs with equal disc and number. A run of one is already in place, so its
    // title is never folded.
    for (auto run = first; run != last;) {
      auto end = run + 1;
      while (end != last && numbers(*end) == numbers(*run)) ++end;
      if (end - run > 1) {
        titles.clear();
        for (auto it = run; it != end; ++it) titles.push_back(fold_key(rows.title(*it)));
        Order within = identity(titles.size());
        std::stable_sort(within.begin(), within.end(), [&](std::uint32_t a, std::uint32_t b) { return titles[a] < titles[b]; });
        // The run is overwritten in place, so its old contents are copied first. within[k] is the
        // position in that copy of the row that belongs at k.
        std::vector<std::uint32_t> moved(run, end);
        for (std::size_t k = 0; k < within.size(); ++k) run[static_cast<std::ptrdiff_t>(k)] = moved[within[k]];
      }
      run = end;
    }
  }
  return order;
}

// library_order's view of a list of tracks.
struct TrackFields {
  // Held by reference: the list must outlive this view and must not be reordered while
  // library_order still uses it.
  const std::vector<Track>& tracks;
  std::string_view sort_key(std::size_t i) const { return tracks[i].sort_key; }
  std::optional<std::string_view> album(std::size_t i) const { return view(tracks[i].album); }
  std::optional<std::uint32_t> disc_no(std::size_t i) const { return tracks[i].disc_no; }
  std::optional<std::uint32_t> track_no(std::size_t i) const { return tracks[i].track_no; }
  std::string_view title(std::size_t i) const { return tracks[i].title; }
};

}  // namespace

namespace {

// Most paths and titles are plain ASCII, which is valid UTF-8 and is told
// eight bytes at a time.
bool ascii(std::string_view s) {
  std::size_t i = 0;
  // memcpy reads the eight bytes without asking for an aligned address. ASCII bytes have their top
  // bit clear, and the mask tests that bit in all eight at once, so byte order plays no part.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  // Checks the up to seven bytes that do not fill a word.
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  }
  return true;
}

}  // namespace

// Fills a TrackList from the rows of the track columns, with the checks of
// map_track: the first column that breaks its rule fails the whole list.
// Texts equal to the row before's (album, artist, format … of one album)
// are stored and checked once.
class TrackListReader {
 public:
  TrackListReader() : data_(std::make_shared<TrackList::Data>()), list_(*data_) {}

  void reserve(std::size_t rows, std::size_t text) {
    // Takes the sizes of an earlier read as hints. Wrong ones cost some memory or a few
    // reallocations but do not affect the result.
    list_.rows.reserve(rows);
    list_.text.reserve(text);
  }
  Result<void> add(const sql::Statement& s);
  // The list, with `order` for its places; the reader is done.
  TrackList finish(Order order) {
    // Hands the data over to the TrackList. list_ would then refer to data that the list owns,
    // which is why nothing more may be called on the reader.
    list_.order = std::move(order);
    TrackList out;
    out.data_ = std::move(data_);
    return out;
  }
  std::size_t rows() const { return list_.rows.size(); }
  std::size_t text_size() const { return list_.text.size(); }

  // For library_order, by row.
  std::int64_t id(std::size_t i) const { return list_.rows[i].id; }
  std::string_view sort_key(std::size_t i) const { return list_.sort_keys[shared(i).sort_key]; }
  std::optional<std::string_view> album(std::size_t i) const {
    const Text t = shared(i).album;
    // The count kNone marks a missing text; an empty text has count 0 and is returned as an empty
    // view.
    if (t.count == Text::kNone) return std::nullopt;
    return list_.view(t);
  }
  std::optional<std::uint32_t> disc_no(std::size_t i) const {
    // The flag decides, not the number, so a stored 0 is distinct from no disc number.
    const auto& r = list_.rows[i];
    return r.has_disc_no ? std::optional(r.disc_no) : std::nullopt;
  }
  std::optional<std::uint32_t> track_no(std::size_t i) const {
    const auto& r = list_.rows[i];
    return r.has_track_no ? std::optional(r.track_no) : std::nullopt;
  }
  std::string_view title(std::size_t i) const { return list_.view(list_.rows[i].title); }

 private:
  using Text = TrackList::Text;

  // Each row points to a record of the values it has in common with its neighbours, and many rows
  // can use the same record.
  const TrackList::Shared& shared(std::size_t i) const { return list_.shared[list_.rows[i].shared]; }
  // Column `col` into the buffer, or `before` (the row before's) when it
  // holds the same bytes. A NULL gives none where `optional`, else its error.
  Result<Text> put(const sql::Statement& s, int col, Text before, bool optional);
  // The library of the row from its root (column 1, checked) and id.
  std::uint32_t library_of(std::int64_t id, std::optional<std::string_view> new_root);

  // Must be declared before list_, because members are initialised in declaration order and list_
  // is bound to the object this points at.
  std::shared_ptr<TrackList::Data> data_;
  TrackList::Data& list_;  // *data_
  bool has_key_ = false;
  std::string key_group_;
  std::optional<std::string> key_sort_name_;
};

Result<TrackList::Text> TrackListReader::put(const sql::Statement& s, int col, Text before, bool optional) {
  sqlite3_stmt* h = s.handle();
  const int type = sqlite3_column_type(h, col);
  if (type == SQLITE_NULL && optional) return Text{};
  // The statement's own read is repeated just to obtain its error for this column, so callers see
  // the same message as from map_track.
  if (type != SQLITE_TEXT) return std::unexpected(s.text_view(col).error());
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(h, col));
  const std::string_view value(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(h, col)));
  // Returns the very same offset and length for equal text. That is what lets add() compare two
  // Shared records without looking at the characters.
  if (before.count != Text::kNone && value == list_.view(before)) return before;
  // The cheap test runs first, and full validation happens only for text with bytes outside ASCII.
  if (!ascii(value) && !text::is_valid_utf8(value)) return std::unexpected(s.text_view(col).error());
  // Offsets are 32-bit; kNone is never a length.
  if (list_.text.size() + value.size() >= Text::kNone) {
    return std::unexpected(DbError::sqlite(SQLITE_TOOBIG, "too much text to list every track"));
  }
  // The offset is the buffer's size before the append. Offsets, unlike pointers, stay correct when
  // the buffer moves as it grows.
  const Text t{static_cast<std::uint32_t>(list_.text.size()), static_cast<std::uint32_t>(value.size())};
  list_.text.append(value);
  return t;
}

std::uint32_t TrackListReader::library_of(std::int64_t id, std::optional<std::string_view> new_root) {
  auto& libs = list_.libraries;
  const std::uint32_t last = list_.shared.empty() ? 0 : list_.shared.back().library;
  // Without a new root there has been an earlier row, so libs[last] exists; add() passes the root
  // for the first row in any case.
  if (!new_root && libs[last].id == id) return last;
  const std::string_view root = new_root ? *new_root : std::string_view(libs[last].root.native());
  for (std::uint32_t i = 0; i < libs.size(); ++i) {
    // Both the id and the root have to match, because the list later builds each track's path from
    // the root stored here.
    if (libs[i].id == id && libs[i].root.native() == root) return i;
  }
  // Copies the root, since the view passed in points into the current row and ends with the next
  // step.
  libs.push_back(TrackList::Library{id, std::filesystem::path(std::string(root))});
  return static_cast<std::uint32_t>(libs.size() - 1);
}

namespace {

// An integer column read with one type check; whatever the fast path does
// not take (another storage class, a value out of range) goes to the
// Statement's own read, for its error.
template <typename T>
Result<std::optional<T>> opt_integer(const sql::Statement& s, int col, Result<std::optional<T>> (sql::Statement::*slow)(int) const) {
  sqlite3_stmt* h = s.handle();
  const int type = sqlite3_column_type(h, col);
  if (type == SQLITE_NULL) return std::optional<T>{};
  if (type == SQLITE_INTEGER) {
    const std::int64_t v = sqlite3_column_int64(h, col);
    if constexpr (std::is_same_v<T, std::int64_t>) {
      return std::optional<T>(v);
    } else {
      // Negative values are ruled out before the cast to unsigned, which would otherwise make them
      // huge. For a 16-bit year, 1999 is taken here and 70000 goes on to the slow read.
      if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max()) return std::optional<T>(static_cast<T>(v));
    }
  }
  return (s.*slow)(col);
}

}  // namespace

Result<void> TrackListReader::add(const sql::Statement& s) {
  const TrackList::Shared none;
  // Refers into list_.shared, so it must not be used after the push_back below, which may move the
  // records. For the first row it is an empty record, so no text is taken as repeated.
  const TrackList::Shared& before = list_.shared.empty() ? none : list_.shared.back();
  const bool first = list_.shared.empty();
  TAVRO_TRY(id, s.i64(0));
  // The root is checked here, in column order; it picks the library below.
  std::optional<std::string_view> new_root;
  if (first || !same_text(s, 1, &list_.libraries[before.library].root.native())) {
    TAVRO_TRY(root, s.text_view(1));
    // The view into the row stays usable until library_of runs below, because the statement is not
    // stepped in between.
    new_root = *root;
  }
  // Paths and titles mostly differ from row to row, so they are given no earlier text to compare
  // with.
  TAVRO_TRY(rel, put(s, 2, Text{}, false));
  TAVRO_TRY(title, put(s, 3, Text{}, false));
  TrackList::Shared now;
  TAVRO_TRY(artist, put(s, 4, before.artist, true));
  TAVRO_TRY(album, put(s, 5, before.album, true));
  TAVRO_TRY(group, put(s, 6, before.group_artist, false));
  TAVRO_TRY(track_no, opt_integer<std::uint32_t>(s, 7, &sql::Statement::opt_u32));
  TAVRO_TRY(disc_no, opt_integer<std::uint32_t>(s, 8, &sql::Statement::opt_u32));
  TAVRO_TRY(year, opt_integer<std::uint16_t>(s, 9, &sql::Statement::opt_u16));
  TAVRO_TRY(duration, opt_integer<std::int64_t>(s, 10, &sql::Statement::opt_i64));
  TAVRO_TRY(playable, s.boolean(11));
  // Points into list_.text, which a later put may move by appending. It is used only before the
  // next put, and key_group_ takes a copy.
  const std::string_view group_text = list_.view(*group);
  if (!has_key_ || group_text != key_group_ || !same_text(s, 12, key_sort_name_ ? &*key_sort_name_ : nullptr)) {
    TAVRO_TRY(sort_name, s.opt_text(12));
    // The qualified name is needed because the member sort_key(std::size_t) hides the free
    // function inside this class.
    list_.sort_keys.push_back(query::sort_key(group_text, *sort_name));
    key_group_ = group_text;
    key_sort_name_ = std::move(*sort_name);
    has_key_ = true;
  }
  TAVRO_TRY(library_id, s.i64(13));
  TAVRO_TRY(format, put(s, 14, before.format, false));
  TAVRO_TRY(size, s.size(15));
  TAVRO_TRY(genre, put(s, 16, before.genre, true));
  now.artist = *artist;
  now.album = *album;
  now.group_artist = *group;
  now.format = *format;
  now.genre = *genre;
  // The last key is the right one: a new key was pushed above when this row's group or sort name
  // differed, otherwise the row before's still applies.
  now.sort_key = static_cast<std::uint32_t>(list_.sort_keys.size() - 1);
  now.library = library_of(*library_id, new_root);
  // Compares with the latest record only. An album whose rows are split by others gets a second
  // record, which costs space but leaves the content the same.
  if (first || !(now == before)) list_.shared.push_back(now);

  TrackList::Row r;
  r.id = *id;
  r.rel_path = *rel;
  r.title = *title;
  // Read after the possible push, so it names either the new record or the one shared with the row
  // before.
  r.shared = static_cast<std::uint32_t>(list_.shared.size() - 1);
  r.has_track_no = track_no->has_value();
  r.track_no = track_no->value_or(0);
  r.has_disc_no = disc_no->has_value();
  r.disc_no = disc_no->value_or(0);
  r.has_year = year->has_value();
  r.year = year->value_or(0);
  r.has_duration = duration->has_value();
  r.duration_ms = duration->value_or(0);
  r.playable = *playable;
  r.size = *size;
  list_.rows.push_back(r);
  return {};
}

std::optional<std::string> TrackList::Data::opt_string(Text t) const {
  // A missing text stays missing, while a count of 0 gives an empty string.
  if (t.count == Text::kNone) return std::nullopt;
  return std::string(view(t));
}

Track TrackList::at(std::size_t place) const {
  const Data& d = *data_;
  // `place` is a position in library order, and `order` turns it into the row as it was read. It
  // must be below size(); no check is made here.
  const Row& r = d.rows[d.order[place]];
  const Shared& a = d.shared[r.shared];
  const Library& lib = d.libraries[a.library];
  Track t;
  t.id = r.id;
  t.rel_path = d.view(r.rel_path);
  // Uses the rel_path set on the line above, so the two lines must keep this order.
  t.path = join_rel_path(lib.root, t.rel_path);
  t.title = d.view(r.title);
  t.artist = d.opt_string(a.artist);
  t.album = d.opt_string(a.album);
  t.group_artist = d.view(a.group_artist);
  if (r.has_track_no) t.track_no = r.track_no;
  if (r.has_disc_no) t.disc_no = r.disc_no;
  if (r.has_year) t.year = r.year;
  if (r.has_duration) t.duration_ms = r.duration_ms;
  t.playable = r.playable;
  t.sort_key = d.sort_keys[a.sort_key];
  t.library_id = lib.id;
  t.format = d.view(a.format);
  t.size = r.size;
  t.genre = d.opt_string(a.genre);
  return t;
}

std::vector<Track> TrackList::tracks(std::size_t offset, std::size_t count) const {
  std::vector<Track> out;
  if (offset >= size()) return out;
  // Clipping the count to what is left avoids adding a huge count to the offset, which could
  // overflow. With 10 tracks, offset 8 and count 5 the last is 10, giving two tracks.
  const std::size_t last = offset + std::min(count, size() - offset);
  out.reserve(last - offset);
  for (std::size_t i = offset; i < last; ++i) out.push_back(at(i));
  return out;
}

namespace cache {

Result<const std::vector<Artist>*> artists_of(LibraryDb& db, UserId user, UserLists& lists) {
  if (auto s = need_summary(db, user, lists, kArtists); !s) return std::unexpected(s.error());
  // Points into `lists` and makes no copy; it is valid as long as those lists are kept unchanged.
  return &*lists.artists;
}

Result<const std::vector<Album>*> albums_of(LibraryDb& db, UserId user, UserLists& lists) {
  if (auto s = need_summary(db, user, lists, kAlbums); !s) return std::unexpected(s.error());
  return &*lists.albums;
}

Result<const std::vector<std::uint32_t>*> name_order_of(LibraryDb& db, UserId user, UserLists& lists) {
  // The indices refer to places in lists.albums, which need_order fills first when it is missing.
  return need_order(db, user, lists, &UserLists::name_order, name_key);
}

}  // namespace cache

std::string sort_key(std::string_view name, const std::optional<std::string>& sort_name) {
  std::string_view chosen;
  // A sort name with visible content wins and is used as it stands, without removing an article.
  // One made of white space is treated as missing.
  if (sort_name && !text::trim(*sort_name).empty()) {
    chosen = *sort_name;
  } else {
    chosen = trim_start(name);
    // Leading white space is already gone, so the article is found at the very start of the name.
    if (starts_with_article(chosen)) chosen.remove_prefix(4);
  }
  std::string folded = fold_key(text::trim(chosen));
  std::size_t pos = 0;
  // Skips leading punctuation by whole characters, so a name in brackets sorts under its first
  // letter or digit.
  while (pos < folded.size()) {
    std::size_t next = pos;
    if (text::is_alphanumeric(text::next_code_point(folded, next))) break;
    pos = next;
  }
  // A name such as "!!!" has no letter or digit at all; it keeps its full folded text, since
  // otherwise all such names would share an empty key.
  if (pos == folded.size()) return folded;  // nothing to sort by but the text itself
  return folded.substr(pos);
}

// Uses a new reader for the one row, so nothing is carried over. Loops over many rows pass one
// TrackReader to run_list instead.
Result<Track> map_track(const sql::Statement& s) { return TrackReader{}(s); }

void sort_album_order(std::vector<Track>& tracks) {
  sort_by_key(tracks, [](const Track& t) {
    // The path settles what disc, number and title leave equal. It is held by reference to save a
    // copy, which works because the tracks do not move until the keys are gone.
    return std::make_tuple(t.disc_no.value_or(1), t.track_no.value_or(kNoTrackNo), fold_key(t.title),
                           std::cref(t.path));
  });
}

void sort_name_order(std::vector<Album>& albums) { sort_by_key(albums, name_key); }

void sort_artist_order(std::vector<Album>& albums) { sort_by_key(albums, artist_key); }

void sort_artist_album_order(std::vector<Album>& albums, std::string_view artist) {
  sort_by_key(albums, [artist](const Album& a) {
    // false sorts before true, so albums filed under the artist come first and those where the
    // artist only appears on tracks follow. Each part is then ordered by year and title.
    return std::make_tuple(a.group_artist != artist, a.year.value_or(kNoYear), fold_opt(a.title));
  });
}

void sort_library_order(std::vector<Track>& tracks) {
  // The views that library_order takes into the tracks are no longer in use when apply_order
  // starts moving them.
  Order order = library_order(TrackFields{tracks}, tracks.size());
  apply_order(tracks, order);
}

Result<std::vector<Album>> albums(LibraryDb& db, UserId user, const std::optional<std::string>& artist) {
  // Lists for one artist go straight to the statement; only the full list is cached.
  if (artist) return albums_by_statement(db, user, artist);
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  if (auto s = need_summary(db, user, **lists, kAlbums); !s) return std::unexpected(s.error());
  // Returns a copy, so the caller may sort or change it without touching the cached list.
  return *(*lists)->albums;
}

Result<std::vector<Track>> album_tracks(LibraryDb& db, UserId user, std::string_view group_artist,
                                        const std::optional<std::string>& title) {
  // "IS ?3" matches a NULL title when none is given, where "=" would match nothing. An empty title
  // is therefore a different album from a missing one.
  TAVRO_TRY(list, run_list<Track>(db,
                                  "SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                                  "WHERE (" TAVRO_VISIBLE_TO_USER ") AND t.group_artist = ?2 AND t.album IS ?3",
                                  TrackReader{}, user.value, group_artist, title));
  sort_album_order(*list);
  return list;
}

Result<std::vector<Album>> artist_albums(LibraryDb& db, UserId user, const std::string& artist) {
  TAVRO_TRY(list, albums(db, user, artist));
  sort_artist_album_order(*list, artist);
  return list;
}

Result<std::vector<Album>> newest_albums(LibraryDb& db, UserId user, std::size_t count) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  TAVRO_TRY(order, need_order(db, user, **lists, &UserLists::newest_order, newest_key));
  // Copies only the first `count` albums of the kept order, and all of them when there are fewer.
  return copy_in_order(*(*lists)->albums, **order, count);
}

Result<std::vector<Album>> albums_sorted_by_name(LibraryDb& db, UserId user) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  TAVRO_TRY(order, need_order(db, user, **lists, &UserLists::name_order, name_key));
  return copy_in_order(*(*lists)->albums, **order);
}

Result<std::vector<Album>> albums_sorted_by_artist(LibraryDb& db, UserId user) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  TAVRO_TRY(order, need_order(db, user, **lists, &UserLists::artist_order, artist_key));
  return copy_in_order(*(*lists)->albums, **order);
}

Result<std::vector<Track>> random_tracks(LibraryDb& db, UserId user, std::size_t count) {
  // SQLite takes the limit as a signed 64-bit number and reads a negative one as no limit, so a
  // larger count is capped instead of being allowed to wrap.
  const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(count, std::numeric_limits<std::int64_t>::max()));
  return run_list<Track>(db,
                         "SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                         "WHERE " TAVRO_VISIBLE_TO_USER " ORDER BY random() LIMIT ?2",
                         TrackReader{}, user.value, limit);
}

Result<TrackList> all_tracks(LibraryDb& db, UserId user) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  // A list still held by the cache is returned without reading a row.
  if ((*lists)->track_list) return *(*lists)->track_list;
  TAVRO_TRY(stmt, db.prepare("SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                             "WHERE " TAVRO_VISIBLE_TO_USER));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  TrackListReader read;
  read.reserve((*lists)->tracks_hint, (*lists)->tracks_text_hint);
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) break;
    if (auto added = read.add(*stmt); !added) return std::unexpected(added.error());
  }
  const std::size_t n = read.rows();
  (*lists)->tracks_hint = n;
  (*lists)->tracks_text_hint = read.text_size();
  // The order of the same rows is kept; anything else is sorted afresh.
  auto& known = (*lists)->tracks;
  // The kept order consists of row indices, so it fits only if the same ids arrive in the same
  // sequence. A different count or a single id out of place makes it sort again.
  bool same_rows = known && known->ids.size() == n;
  for (std::size_t i = 0; same_rows && i < n; ++i) same_rows = known->ids[i] == read.id(i);
  if (!same_rows) {
    cache::TrackOrder fresh;
    fresh.ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) fresh.ids.push_back(read.id(i));
    // Runs before finish(), because library_order reads its columns through the reader.
    fresh.order = library_order(read, n);
    known = std::move(fresh);
  }
  // Passes a copy of the order; the cache keeps its own for the next read.
  TrackList list = read.finish(known->order);
  cache::keep_track_list(db, **lists, list);
  return list;
}

Result<std::vector<Artist>> artists(LibraryDb& db, UserId user) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  if (auto s = need_summary(db, user, **lists, kArtists); !s) return std::unexpected(s.error());
  return *(*lists)->artists;
}

Result<std::vector<Genre>> genres(LibraryDb& db, UserId user) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  if (auto s = need_summary(db, user, **lists, kGenres); !s) return std::unexpected(s.error());
  return *(*lists)->genres;
}

Result<LibraryStats> library_stats(LibraryDb& db, UserId user) {
  TAVRO_TRY(lists, cache::Lists::of(db, user));
  if (auto s = need_summary(db, user, **lists, kStats); !s) return std::unexpected(s.error());
  return *(*lists)->stats;
}

Result<std::optional<Track>> track_by_id(LibraryDb& db, UserId user, std::int64_t id) {
  TAVRO_TRY(stmt, db.prepare("SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                             "WHERE (" TAVRO_VISIBLE_TO_USER ") AND t.id = ?2"));
  if (auto b = stmt->bind_all(user.value, id); !b) return std::unexpected(b.error());
  // An id that exists only in a library hidden from the user gives an empty result, the same as an
  // unknown id.
  return first_track(*stmt);
}

Result<std::optional<Track>> track_by_path(LibraryDb& db, UserId user, const std::filesystem::path& path) {
  TAVRO_TRY(libs, run_list<IdText>(db, "SELECT l.id, l.root FROM libraries l WHERE " TAVRO_USABLE_BY_USER,
                                   rows::next_id_text, user.value));
  // Several roots can contain the path, for instance when one library lies inside another, so the
  // search goes on until one of them really has the track.
  for (const auto& lib : *libs) {
    const auto rel = relative_path(path, lib.text);
    if (!rel) continue;
    // No visibility condition is needed here, because the library ids come from a list already
    // limited to this user.
    TAVRO_TRY(stmt, db.prepare("SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                               "WHERE t.library_id = ?1 AND t.rel_path = ?2"));
    if (auto b = stmt->bind_all(lib.id, *rel); !b) return std::unexpected(b.error());
    TAVRO_TRY(found, first_track(*stmt));
    if (*found) return found;
  }
  return std::optional<Track>{};
}

}  // namespace tavro_core::library::query
