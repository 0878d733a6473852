#include "library/query/query_summary.h"

#include "base/text.h"
#include "library/db/paths.h"
#include "library/db/rows.h"
#include "library/db/visibility.h"
#include "library/query/query_order.h"
#include "library/query/query_pass.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>

namespace tavro_core::library::query::detail {
namespace {

// The album's first file from "root 0x1F relative path" (no 0x1F: all of it
// is the relative path).
FileText first_file_of(std::string_view first) {
  const auto sep = first.find('\x1f');
  return sep == std::string_view::npos ? join_rel_path("", first)
                                       : join_rel_path(first.substr(0, sep), first.substr(sep + 1));
}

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

void sort_artists(std::vector<Artist>& list) {
  sort_by_key(list, [](const Artist& a) {
    return std::make_tuple(std::string_view(a.sort_key), std::string_view(a.name), view(a.server));
  });
}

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
  TAVRO_TRY(stmt, db.prepare("SELECT COUNT(DISTINCT l.server) + IFNULL(MAX(l.server IS NULL), 0) FROM libraries l WHERE "
                             TAVRO_VISIBLE_TO_USER));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::int64_t{0};
  return stmt->i64(0);
}

}  // namespace

Result<std::vector<Album>> albums_by_statement(LibraryDb& db, UserId user, const std::optional<std::string>& artist) {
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
    TAVRO_TRY(servers, server_groups(db, user));
    if (*servers <= 1) return run_list<Album>(db, one_server, next_album, user.value, artist);
  }
  return run_list<Album>(db, artist ? with_artist : without_artist, next_album, user.value, artist);
}

Result<std::vector<Album>> albums_of_key(LibraryDb& db, UserId user, std::string_view group_artist,
                                        const std::optional<std::string>& title) {
  static const std::string one_key =
      std::string(kAlbumsSelect) + "AND t.group_artist = ?2 AND t.album IS ?3 GROUP BY t.group_artist, t.album, l.server";
  return run_list<Album>(db, one_key, next_album, user.value, group_artist, title);
}

namespace {

Result<std::vector<Artist>> artists_by_statement(LibraryDb& db, UserId user) {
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

struct SummaryLibrary {
  std::int64_t id = 0;
  std::string root;  // its bytes, when text
  std::uint32_t slot = 0;  // which of the distinct server values
};

struct AlbumGroup {
  std::uint32_t slot = 0;
  std::string group;
  std::optional<std::string> title;
  std::optional<std::int64_t> min_year;
  std::int64_t tracks = 0;
  std::int64_t playable = 0;
  std::optional<std::int64_t> duration;
  std::int64_t max_added = std::numeric_limits<std::int64_t>::min();
  std::optional<std::string> max_sort;
  std::uint32_t first_library = 0;  // index into the visible libraries
  std::string first_rel;
  std::int64_t bound = 0;  // sum of |duration|
  std::vector<std::pair<std::uint32_t, std::int64_t>> genres;  // (genre, tracks)
  std::uint32_t album_id = 0;   // of group artist 0x1F title, whatever the server (none as the empty title)
  std::uint32_t artist_id = 0;  // of the group artist
  bool dead = false;  // all its rows were taken out by a patch
};

// Ids by a hash of their key. The keys are not kept here: each is made of
// texts one of the groups holds, and `same(id)` compares the key looked up
// with id's. A summary of a large library so keeps one copy of its names.
using HashedIds = std::unordered_multimap<std::size_t, std::uint32_t>;

template <typename Same>
std::optional<std::uint32_t> find_id(const HashedIds& ids, std::size_t hash, Same same) {
  const auto [from, to] = ids.equal_range(hash);
  for (auto it = from; it != to; ++it) {
    if (same(it->second)) return it->second;
  }
  return std::nullopt;
}

// Whether `key` is group 0x1F title (no title as the empty one).
bool is_album_key(std::string_view key, const std::string& group, const std::optional<std::string>& title) {
  const std::string_view t = title ? std::string_view(*title) : std::string_view();
  return key.size() == group.size() + 1 + t.size() && key.starts_with(group) && key[group.size()] == '\x1f' &&
         key.substr(group.size() + 1) == t;
}

}  // namespace

// Kept with the lists (browse_cache.h) so that the next state can patch a
// copy with the rows written in between.
class Summary {
 public:
  Result<void> read(LibraryDb& db, UserId user) {
    if (auto s = read_libraries(db, user); !s) return s;
    TAVRO_TRY(stmt, db.prepare(std::string(kSummarySelect)));
    return add_rows(*stmt);
  }
  // Takes out the groups of every group artist the changed rows had or
  // have and reads those artists' rows again; false (the summary then
  // useless) where a full read must answer: a value the pass does not model
  // before or after, or rows of libraries the user does not see.
  Result<bool> patch(LibraryDb& db, const cache::ChangedRows& changed);

  // Each list, or none when its statement has to answer; the albums only
  // of those `only` (sorted) when given.
  std::optional<std::vector<Album>> albums(const std::vector<cache::AlbumOf>* only = nullptr) const;
  // The albums the last patch read again, sorted.
  const std::vector<cache::AlbumOf>& patched_albums() const { return patched_; }
  std::optional<std::vector<Artist>> artists() const;
  std::optional<std::vector<Genre>> genres() const;
  std::optional<LibraryStats> stats() const;
  bool all_visible() const { return hidden_ == 0; }

 private:
  static constexpr std::string_view kSummarySelect =
      "SELECT t.library_id, t.group_artist, t.album, t.year, t.playable, t.duration_ms, t.added_at, "
      "CASE WHEN t.album_artist IS NOT NULL THEN t.album_artist_sort ELSE t.artist_sort END, "
      "t.rel_path, t.genre FROM tracks t";

  Result<void> read_libraries(LibraryDb& db, UserId user);
  Result<void> add_rows(sql::Statement& stmt);
  void take_out(AlbumGroup& g);
  void add_row(sqlite3_stmt* s, std::uint32_t lib);
  std::uint32_t group_of(std::uint32_t slot, std::string_view group, const ColumnView& title);
  bool before(std::uint32_t lib_a, std::string_view rel_a, std::uint32_t lib_b, std::string_view rel_b) const;
  std::string first_text(const AlbumGroup& g) const {
    return visible_[g.first_library].root + '\x1f' + g.first_rel;
  }

  std::vector<SummaryLibrary> visible_;
  std::vector<std::optional<std::string>> servers_;  // by slot
  unsigned odd_ = 0;                                 // lists left to their statement

  // Groups are never removed (a patch marks them dead and keeps their
  // names), so the groups the ids below name stay.
  std::vector<AlbumGroup> groups_;
  HashedIds group_ids_;           // by slot, group artist and title: index into groups_
  HashedIds album_ids_;           // by group artist 0x1F title
  HashedIds artist_ids_;          // by group artist
  std::vector<std::uint32_t> album_group_;   // by album id: the first group of that key
  std::vector<std::uint32_t> artist_group_;  // by artist id: alike
  std::vector<cache::AlbumOf> patched_;
  std::string key_;  // scratch for the keys
  // The group of the previous row: rows of an album mostly come together.
  std::uint32_t last_group_ = std::numeric_limits<std::uint32_t>::max();

  std::vector<std::string> genre_names_;
  TextIds genre_ids_;
  std::uint32_t last_genre_ = std::numeric_limits<std::uint32_t>::max();

  std::int64_t rows_ = 0;
  std::int64_t hidden_ = 0;  // tracks of libraries the user does not see
  std::int64_t unplayable_ = 0;
  std::optional<std::int64_t> duration_;
  // Sum of |duration| so far: while it fits, no order of summing overflows,
  // so SQLite's running sums cannot either.
  std::int64_t duration_bound_ = 0;
};

Result<void> Summary::read_libraries(LibraryDb& db, UserId user) {
  TAVRO_TRY(libs, visible_libraries(db, user));
  for (auto& l : *libs) {
    SummaryLibrary lib;
    lib.id = l.id;
    if (l.root) {
      lib.root = std::move(*l.root);
    } else {
      odd_ |= kAlbums;
    }
    if (l.server_type != SQLITE_TEXT && l.server_type != SQLITE_NULL) odd_ |= kAlbums | kArtists | kStats;
    auto slot = std::find(servers_.begin(), servers_.end(), l.server);
    if (slot == servers_.end()) slot = servers_.insert(servers_.end(), std::move(l.server));
    lib.slot = static_cast<std::uint32_t>(slot - servers_.begin());
    visible_.push_back(std::move(lib));
  }
  if (!std::all_of(servers_.begin(), servers_.end(), [](const auto& s) { return valid(s); })) odd_ |= kAlbums | kArtists;
  return {};
}

Result<void> Summary::add_rows(sql::Statement& stmt) {
  sqlite3_stmt* s = stmt.handle();
  std::uint32_t last_lib = 0;
  for (;;) {
    TAVRO_TRY(row, stmt.step());
    if (!*row) break;
    if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) {
      odd_ = kAll;  // which library is it in?
      ++hidden_;
      continue;
    }
    const std::int64_t id = sqlite3_column_int64(s, 0);
    if (last_lib >= visible_.size() || visible_[last_lib].id != id) {
      auto it = std::find_if(visible_.begin(), visible_.end(), [id](const auto& l) { return l.id == id; });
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

void Summary::take_out(AlbumGroup& g) {
  rows_ -= g.tracks;
  unplayable_ -= g.tracks - g.playable;
  if (g.duration) duration_ = duration_.value_or(0) - *g.duration;
  duration_bound_ -= g.bound;
  AlbumGroup empty;
  empty.slot = g.slot;
  empty.group = std::move(g.group);
  empty.title = std::move(g.title);
  empty.album_id = g.album_id;
  empty.artist_id = g.artist_id;
  empty.dead = true;
  g = std::move(empty);
}

Result<bool> Summary::patch(LibraryDb& db, const cache::ChangedRows& changed) {
  if (odd_ != 0 || hidden_ != 0) return false;
  std::vector<cache::AlbumOf> albums = changed.old_albums;
  {
    TAVRO_TRY(stmt, db.prepare("SELECT group_artist, album FROM tracks WHERE id = ?1"));
    for (const std::int64_t id : changed.ids) {
      stmt->reset();
      if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error());
      TAVRO_TRY(row, stmt->step());
      if (!*row) continue;  // deleted
      const auto group = column(stmt->handle(), 0);
      const auto title = column(stmt->handle(), 1);
      if (group.type != SQLITE_TEXT || !text_or_null(title)) return false;
      albums.emplace_back(std::string(group.text),
                          title.type == SQLITE_NULL ? std::nullopt : std::optional<std::string>(title.text));
    }
  }
  std::sort(albums.begin(), albums.end());
  albums.erase(std::unique(albums.begin(), albums.end()), albums.end());
  for (auto& g : groups_) {
    if (!g.dead && std::binary_search(albums.begin(), albums.end(), cache::AlbumOf(g.group, g.title))) take_out(g);
  }
  last_group_ = std::numeric_limits<std::uint32_t>::max();
  TAVRO_TRY(stmt, db.prepare(std::string(kSummarySelect) + " WHERE t.group_artist = ?1 AND t.album IS ?2"));
  for (const auto& [group, title] : albums) {
    stmt->reset();
    if (auto b = stmt->bind_all(group, title); !b) return std::unexpected(b.error());
    if (auto s = add_rows(*stmt); !s) return std::unexpected(s.error());
  }
  patched_ = std::move(albums);
  return odd_ == 0 && hidden_ == 0;
}

std::uint32_t Summary::group_of(std::uint32_t slot, std::string_view group, const ColumnView& title) {
  const bool untitled = title.type == SQLITE_NULL;
  if (last_group_ < groups_.size()) {
    const auto& g = groups_[last_group_];
    if (!g.dead && g.slot == slot && g.group == group && g.title.has_value() != untitled &&
        (untitled || *g.title == title.text)) {
      return last_group_;
    }
  }
  key_.clear();
  key_.append(reinterpret_cast<const char*>(&slot), sizeof slot);
  append_sized(key_, group);
  key_.push_back(untitled ? '\0' : '\1');
  key_.append(title.text);
  const std::size_t group_hash = TextHash{}(key_);
  const auto found = find_id(group_ids_, group_hash, [&](std::uint32_t i) {
    const auto& g = groups_[i];
    return g.slot == slot && g.group == group && g.title.has_value() != untitled &&
           (untitled || *g.title == title.text);
  });
  std::uint32_t id = 0;
  if (found) {
    id = *found;
  } else {
    id = static_cast<std::uint32_t>(groups_.size());
    group_ids_.emplace(group_hash, id);
    AlbumGroup g;
    g.slot = slot;
    g.group = group;
    if (!untitled) g.title = std::string(title.text);
    const std::size_t artist_hash = TextHash{}(group);
    if (auto a = find_id(artist_ids_, artist_hash,
                         [&](std::uint32_t i) { return groups_[artist_group_[i]].group == group; })) {
      g.artist_id = *a;
    } else {
      g.artist_id = static_cast<std::uint32_t>(artist_group_.size());
      artist_ids_.emplace(artist_hash, g.artist_id);
      artist_group_.push_back(id);
    }
    key_.assign(group);
    key_.push_back('\x1f');
    key_.append(title.text);
    const std::size_t album_hash = TextHash{}(key_);
    if (auto a = find_id(album_ids_, album_hash, [&](std::uint32_t i) {
          const auto& first = groups_[album_group_[i]];
          return is_album_key(key_, first.group, first.title);
        })) {
      g.album_id = *a;
    } else {
      g.album_id = static_cast<std::uint32_t>(album_group_.size());
      album_ids_.emplace(album_hash, g.album_id);
      album_group_.push_back(id);
    }
    groups_.push_back(std::move(g));
  }
  groups_[id].dead = false;
  last_group_ = id;
  return id;
}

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
  if (group.type != SQLITE_TEXT || !text_or_null(title)) {
    odd_ = kAll;
    return;
  }
  const std::uint32_t gid = group_of(visible_[lib].slot, group.text, title);
  AlbumGroup& g = groups_[gid];
  ++g.tracks;
  ++rows_;

  const auto year = column(s, 3);
  if (year.type == SQLITE_INTEGER) {
    g.min_year = g.min_year ? std::min(*g.min_year, year.integer) : year.integer;
  } else if (year.type != SQLITE_NULL) {
    odd_ |= kAlbums;
  }
  const auto playable = column(s, 4);
  if (playable.type == SQLITE_INTEGER && (playable.integer == 0 || playable.integer == 1)) {
    g.playable += playable.integer;
    unplayable_ += 1 - playable.integer;
  } else {
    odd_ |= kAlbums | kStats;
  }
  const auto duration = column(s, 5);
  if (duration.type == SQLITE_INTEGER) {
    const std::int64_t v = duration.integer;
    if (v == std::numeric_limits<std::int64_t>::min() || __builtin_add_overflow(duration_bound_, v < 0 ? -v : v, &duration_bound_)) {
      odd_ |= kAlbums | kStats;
      duration_bound_ = std::numeric_limits<std::int64_t>::max();
    } else {
      g.bound += v < 0 ? -v : v;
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
    if (!g.max_sort || sort.text > *g.max_sort) g.max_sort = std::string(sort.text);
  } else if (sort.type != SQLITE_NULL) {
    odd_ |= kAlbums | kArtists;
  }
  const auto rel = column(s, 8);
  if (rel.type == SQLITE_TEXT) {
    if (g.tracks == 1 || before(lib, rel.text, g.first_library, g.first_rel)) {
      g.first_library = lib;
      g.first_rel = rel.text;
    }
  } else {
    odd_ |= kAlbums;
  }
  const auto genre = column(s, 9);
  if (genre.type == SQLITE_TEXT && !genre.text.empty()) {
    std::uint32_t id = last_genre_;
    if (id >= genre_names_.size() || genre_names_[id] != genre.text) {
      id = id_of(genre_ids_, genre.text);
      if (id == genre_names_.size()) genre_names_.emplace_back(genre.text);
      last_genre_ = id;
    }
    auto& counts = g.genres;
    auto it = !counts.empty() && counts.back().first == id
                  ? counts.end() - 1
                  : std::find_if(counts.begin(), counts.end(), [id](const auto& c) { return c.first == id; });
    if (it == counts.end()) {
      counts.emplace_back(id, 1);
    } else {
      ++it->second;
    }
  } else if (!text_or_null(genre)) {
    odd_ |= kGenres;
  }
}

std::optional<std::vector<Album>> Summary::albums(const std::vector<cache::AlbumOf>* only) const {
  if (odd_ & kAlbums) return std::nullopt;
  Order order;
  order.reserve(only ? 0 : groups_.size());
  for (std::uint32_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i].dead) continue;
    if (only && !std::binary_search(only->begin(), only->end(), cache::AlbumOf(groups_[i].group, groups_[i].title))) {
      continue;
    }
    order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto& x = groups_[a];
    const auto& y = groups_[b];
    return std::tie(x.group, x.title, servers_[x.slot]) < std::tie(y.group, y.title, servers_[y.slot]);
  });
  std::vector<Album> out;
  out.reserve(order.size());
  for (const std::uint32_t i : order) {
    const auto& g = groups_[i];
    const std::string first = first_text(g);
    if (!text::is_valid_utf8(g.group) || !valid(g.title) || !valid(g.max_sort) || !text::is_valid_utf8(first)) {
      return std::nullopt;
    }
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
    a.added_at = g.max_added;
    if (g.min_year) a.year = static_cast<std::uint16_t>(*g.min_year);
    out.push_back(std::move(a));
  }
  return out;
}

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
    if (g.dead) continue;
    key.clear();
    key.append(reinterpret_cast<const char*>(&g.slot), sizeof g.slot);
    key.append(g.group);
    const auto id = id_of(ids, key);
    if (id == accs.size()) accs.push_back(Acc{g.slot, &g.group, &g.max_sort});
    Acc& a = accs[id];
    ++a.groups;
    a.tracks += g.tracks;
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
  std::vector<std::int64_t> tracks(genre_names_.size(), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const auto& g : groups_) {
    if (g.dead) continue;
    for (const auto& [genre, count] : g.genres) {
      tracks[genre] += count;
      pairs.emplace_back(genre, g.album_id);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::int64_t> albums(genre_names_.size(), 0);
  for (const auto& p : pairs) ++albums[p.first];
  std::vector<Genre> out;
  out.reserve(genre_names_.size());
  for (std::size_t i = 0; i < genre_names_.size(); ++i) {
    if (tracks[i] == 0) continue;  // its rows were patched away
    if (!text::is_valid_utf8(genre_names_[i])) return std::nullopt;
    out.push_back(Genre{genre_names_[i], tracks[i], albums[i]});
  }
  sort_genres(out);
  return out;
}

std::optional<LibraryStats> Summary::stats() const {
  if (odd_ & kStats) return std::nullopt;
  // Albums by album and server, artists by group artist and server; no
  // server counts as the empty one.
  std::vector<std::uint32_t> server(servers_.size());
  for (std::uint32_t i = 0; i < servers_.size(); ++i) {
    server[i] = i;
    for (std::uint32_t j = 0; j < i; ++j) {
      if (servers_[j].value_or("") == servers_[i].value_or("")) {
        server[i] = j;
        break;
      }
    }
  }
  std::vector<std::uint64_t> albums;
  std::vector<std::uint64_t> artists;
  albums.reserve(groups_.size());
  artists.reserve(groups_.size());
  for (const auto& g : groups_) {
    if (g.dead) continue;
    albums.push_back(std::uint64_t{g.album_id} << 32 | server[g.slot]);
    artists.push_back(std::uint64_t{g.artist_id} << 32 | server[g.slot]);
  }
  const auto distinct = [](std::vector<std::uint64_t>& v) {
    std::sort(v.begin(), v.end());
    return static_cast<std::int64_t>(std::unique(v.begin(), v.end()) - v.begin());
  };
  LibraryStats stats;
  stats.tracks = rows_;
  stats.albums = distinct(albums);
  stats.artists = distinct(artists);
  stats.unplayable = unplayable_;
  stats.duration_ms = duration_.value_or(0);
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
    if (auto checked = stmt->text_view(1); !checked) lib.root_error = checked.error();
    const auto server = column(s, 2);
    lib.server_type = server.type;
    if (server.type == SQLITE_TEXT) lib.server = std::string(server.text);
    out.push_back(std::move(lib));
  }
  return out;
}

using cache::UserLists;

namespace {

// The albums of the state before with those of the group artists a patch
// read again made afresh: the list is in group artist order, so each such
// artist's albums are one run. None where any is not the summary's to give.
// `moves` tells where each album went, for the orders of the list.
std::optional<std::vector<Album>> patched_albums(const Summary& summary, std::vector<Album> before,
                                                 cache::AlbumMoves& moves) {
  const auto& keys = summary.patched_albums();
  auto fresh = summary.albums(&keys);
  if (!fresh) return std::nullopt;
  // The list's order: group artist, title (none first), server.
  const auto before_key = [](const Album& a, const cache::AlbumOf& k) {
    return std::tie(a.group_artist, a.title) < std::tie(k.first, k.second);
  };
  const auto after_key = [](const cache::AlbumOf& k, const Album& a) {
    return std::tie(k.first, k.second) < std::tie(a.group_artist, a.title);
  };
  std::vector<Album> out;
  out.reserve(before.size() + fresh->size());
  moves.moved.assign(before.size(), cache::kGoneAlbum);
  moves.added.clear();
  const auto keep = [&](std::vector<Album>::iterator from, std::vector<Album>::iterator to) {
    for (auto it = from; it != to; ++it) {
      moves.moved[static_cast<std::size_t>(it - before.begin())] = static_cast<std::uint32_t>(out.size());
      out.push_back(std::move(*it));
    }
  };
  auto old = before.begin();
  auto made = fresh->begin();
  for (const auto& key : keys) {
    const auto start = std::lower_bound(old, before.end(), key, before_key);
    keep(old, start);
    old = std::upper_bound(start, before.end(), key, after_key);
    while (made != fresh->end() && made->group_artist == key.first && made->title == key.second) {
      moves.added.push_back(static_cast<std::uint32_t>(out.size()));
      out.push_back(std::move(*made++));
    }
  }
  keep(old, before.end());
  return out;
}

}  // namespace

// Fills the four lists the summary gives, those it cannot by their
// statements; the first failure leaves the lists as they were.
Result<void> need_summary(LibraryDb& db, UserId user, UserLists& lists, unsigned wanted) {
  const unsigned missing = (lists.albums ? 0u : kAlbums) | (lists.artists ? 0u : kArtists) |
                           (lists.genres ? 0u : kGenres) | (lists.stats ? 0u : kStats);
  if ((missing & wanted) == 0) return {};
  std::shared_ptr<const Summary> made = lists.summary;
  bool patched_now = false;
  if (!made && lists.earlier && lists.earlier->summary) {
    // Few rows written since the state before: its summary with them read again.
    TAVRO_TRY(changed, cache::changed_rows(db, lists));
    // Patched in place when these lists hold the only reference.
    std::shared_ptr<const Summary> base = std::move(lists.earlier->summary);
    lists.earlier->summary.reset();
    if (*changed) {
      auto patched = base.use_count() == 1 ? std::const_pointer_cast<Summary>(base) : std::make_shared<Summary>(*base);
      base.reset();
      TAVRO_TRY(usable, patched->patch(db, **changed));
      if (*usable) {
        made = std::move(patched);
        patched_now = true;
        cache::count_patch();
      }
    }
  }
  if (!made) {
    auto read = std::make_shared<Summary>();
    if (auto s = read->read(db, user); !s) return s;
    made = std::move(read);
  }
  const Summary& summary = *made;
  std::optional<std::vector<Album>> albums;
  cache::AlbumMoves moves;
  if (!lists.albums && patched_now && lists.earlier && lists.earlier->albums) {
    albums = patched_albums(summary, std::move(*lists.earlier->albums), moves);
  }
  const bool albums_patched = albums.has_value();
  lists.albums_from_summary = lists.albums_from_summary || (!lists.albums && albums);
  // Every list only when asked for: the summary is kept for them. The albums
  // cost the most (a path and a sort key each), and a window that shows
  // artists or tracks may never ask for them.
  if (!lists.albums && !albums && (wanted & kAlbums)) {
    albums = summary.albums();
    lists.albums_from_summary = albums.has_value();
  }
  std::optional<std::vector<Artist>> artists =
      lists.artists || !(wanted & kArtists) ? std::nullopt : summary.artists();
  std::optional<std::vector<Genre>> genres = lists.genres || !(wanted & kGenres) ? std::nullopt : summary.genres();
  std::optional<LibraryStats> stats = lists.stats || !(wanted & kStats) ? std::nullopt : summary.stats();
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
  if (albums) lists.albums = std::move(albums);
  if (albums_patched) lists.earlier->album_moves = std::move(moves);
  if (artists) lists.artists = std::move(artists);
  if (genres) lists.genres = std::move(genres);
  if (stats) lists.stats = stats;
  lists.summary = std::move(made);
  if (lists.earlier) {
    lists.earlier->summary.reset();
    lists.earlier->albums.reset();
  }
  return {};
}

}  // namespace tavro_core::library::query::detail
