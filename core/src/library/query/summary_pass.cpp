/*
 * Folds rows of the tracks table into one group per server slot, group artist and title, then
 * works out the four lists from those groups without another statement. read_libraries has to run
 * first, because add_rows finds each row's library, and through it the server slot, in visible_. A
 * patch empties the groups it touches and sends their rows through the same add_rows and add_row
 * as a full read. Nothing clears a bit of odd_ once it is set, so one value the pass cannot model
 * keeps the lists it concerns unanswered for as long as the Summary lives.
 */
#include "library/query/summary_pass.h"

#include "base/text.h"
#include "library/db/paths.h"
#include "library/db/rows.h"
#include "library/db/visibility.h"
#include "library/query/list_statements.h"
#include "library/query/query_summary.h"

#include <sqlite3.h>

#include <algorithm>
#include <tuple>

namespace tavro_core::library::query::detail {
namespace {

// Several ids can share a hash, so each candidate is put to `same`, which compares the real texts.
// A hash match alone would merge two names that collide.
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
  // Compares with the joined text, not with the two fields, so different splits can match: group
  // "a" with title "b 0x1F c" and group "a 0x1F b" with title "c" are one album here.
  const std::string_view t = title ? std::string_view(*title) : std::string_view();
  return key.size() == group.size() + 1 + t.size() && key.starts_with(group) && key[group.size()] == '\x1f' &&
         key.substr(group.size() + 1) == t;
}

}  // namespace

// Fills visible_ and gives each distinct server value a slot, so that groups compare a small
// number instead of a text.
Result<void> Summary::read_libraries(LibraryDb& db, UserId user) {
  TAVRO_TRY(libs, visible_libraries(db, user));
  for (auto& l : *libs) {
    SummaryLibrary lib;
    lib.id = l.id;
    if (l.root) {
      lib.root = std::move(*l.root);
    } else {
      // Of the four lists only the albums use the root, for their first file, so the others can
      // still be answered.
      odd_ |= kAlbums;
    }
    // The genres ignore the server, so their bit stays clear.
    if (l.server_type != SQLITE_TEXT && l.server_type != SQLITE_NULL) odd_ |= kAlbums | kArtists | kStats;
    // The values are compared as optionals: no server and the empty one get separate slots, and
    // stats() joins them again for its counts.
    auto slot = std::find(servers_.begin(), servers_.end(), l.server);
    if (slot == servers_.end()) slot = servers_.insert(servers_.end(), std::move(l.server));
    lib.slot = static_cast<std::uint32_t>(slot - servers_.begin());
    visible_.push_back(std::move(lib));
  }
  // The statistics hold only counts and no server text, so text that is not valid leaves them
  // usable.
  if (!std::all_of(servers_.begin(), servers_.end(), [](const auto& s) { return valid(s); })) odd_ |= kAlbums | kArtists;
  return {};
}

// Steps the statement to its end, passing rows of visible libraries to add_row and only counting
// the others in hidden_. It adds to what is already there, so rows read twice would be counted
// twice.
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
    // Tries the library of the row before first, since a run of rows from one library then needs
    // no search. The size test also covers a user with no visible library, where every row is
    // hidden.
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

// Undoes what the group's rows added to the totals, then empties it. The subtractions come first,
// as they need the old counts.
void Summary::take_out(AlbumGroup& g) {
  rows_ -= g.tracks;
  unplayable_ -= g.tracks - g.playable;
  // The total may end as 0 where a full read would have none; stats() gives 0 for both.
  if (g.duration) duration_ = duration_.value_or(0) - *g.duration;
  duration_bound_ -= g.bound;
  // Minimums and maximums cannot be undone by subtracting, so the group starts over from the
  // defaults. Its names and ids stay because the id tables compare against them.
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
  // Neither odd_ nor hidden_ records which group it came from, so taking groups out could not
  // correct them.
  if (odd_ != 0 || hidden_ != 0) return false;
  // Both sides of a change are needed: the albums the rows were in before, and below those they
  // are in now. A track moved from album A to B changes both.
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
  // A pair left in twice would have its rows read and counted twice. The sorted order also serves
  // the binary search below and the one in albums().
  albums.erase(std::unique(albums.begin(), albums.end()), albums.end());
  for (auto& g : groups_) {
    // The match leaves out the server because the statement below does too: a group kept on
    // another server would have its rows added a second time.
    if (!g.dead && std::binary_search(albums.begin(), albums.end(), cache::AlbumOf(g.group, g.title))) take_out(g);
  }
  last_group_ = std::numeric_limits<std::uint32_t>::max();
  // IS, unlike =, also matches a NULL title with a NULL parameter.
  TAVRO_TRY(stmt, db.prepare(std::string(kSummarySelect) + " WHERE t.group_artist = ?1 AND t.album IS ?2"));
  for (const auto& [group, title] : albums) {
    stmt->reset();
    if (auto b = stmt->bind_all(group, title); !b) return std::unexpected(b.error());
    if (auto s = add_rows(*stmt); !s) return std::unexpected(s.error());
  }
  patched_ = std::move(albums);
  // The rows read again may themselves hold an odd value, or now lie in a hidden library.
  return odd_ == 0 && hidden_ == 0;
}

// Gives the index of the row's group, making the group on first sight. A new group also gets its
// artist and album ids, which leave out the server, so equal names on two servers share them.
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
  // The key only feeds the hash; equality is decided on the group's own fields.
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
      // This names a group that groups_ does not hold yet. The album lookup below reads only
      // album_group_, so nothing follows the index before the push_back.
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
  // A group emptied by a patch is still found by its key, and comes back to life with its first
  // new row.
  groups_[id].dead = false;
  last_group_ = id;
  return id;
}

// Orders two files by root 0x1F path, byte by byte. The separator matters when one root begins
// another: "/a" comes before "/a b" because 0x1F is below the space. Within one library the common
// prefix is skipped, which saves building both texts.
bool Summary::before(std::uint32_t lib_a, std::string_view rel_a, std::uint32_t lib_b, std::string_view rel_b) const {
  if (lib_a == lib_b) return rel_a < rel_b;
  std::string a = visible_[lib_a].root + '\x1f';
  a += rel_a;
  std::string b = visible_[lib_b].root + '\x1f';
  b += rel_b;
  return a < b;
}

// Adds one row to its group and to the totals. A value of an unexpected type marks the lists that
// use it and the rest of the row is still read, except for the group artist and title, without
// which there is no group to add to.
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
    // The smallest integer has no positive counterpart, so it is ruled out before the negation.
    // Durations 5 and -3 give a bound of 8 and a sum of 2. On overflow the bound is pinned to the
    // maximum, so that a wrapped value is never used as the base for later rows.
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
    // tracks was raised above, so 1 means the group's first row, also after a patch emptied it;
    // first_library and first_rel hold nothing to compare with until then.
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
      // An id equal to the number of names is a new one, which keeps genre_names_ indexed by id.
      if (id == genre_names_.size()) genre_names_.emplace_back(genre.text);
      last_genre_ = id;
    }
    auto& counts = g.genres;
    // The genre added last is tried before the search, as tracks of one album often share it.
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

// Sorts indexes rather than groups, and gives no list at all if one chosen group has a value that
// cannot be represented. With `only`, groups outside it are not checked.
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
    // Only the smallest year is narrowed to 16 bits, so only it is checked: 1999 and 70000 give
    // 1999, while 70000 alone leaves the list to its statement.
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
  // The pointers lead into groups_, which does not change during this const method, so names are
  // copied only for the result.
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
    // The slot takes a fixed number of bytes, so the name after it needs no separator.
    key.append(reinterpret_cast<const char*>(&g.slot), sizeof g.slot);
    key.append(g.group);
    const auto id = id_of(ids, key);
    if (id == accs.size()) accs.push_back(Acc{g.slot, &g.group, &g.max_sort});
    Acc& a = accs[id];
    ++a.groups;
    a.tracks += g.tracks;
    // Groups without a sort text are passed over, as MAX passes over NULL.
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
      // The same album on two servers gives the same pair twice, and the unique below leaves one.
      // Track counts are summed before that, so both servers' tracks count.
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
    // Maps each slot to the first one with an equal value: none, "s" and "" give 0, 1, 0.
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
    // Packs both ids into one number, the album in the high half: album 2 on server 1 is
    // 0x200000001. Neither half can spill into the other, so equal numbers mean equal pairs.
    albums.push_back(std::uint64_t{g.album_id} << 32 | server[g.slot]);
    artists.push_back(std::uint64_t{g.artist_id} << 32 | server[g.slot]);
  }
  const auto distinct = [](std::vector<std::uint64_t>& v) {
    // unique drops only neighbouring repeats, hence the sort.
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

}  // namespace tavro_core::library::query::detail
