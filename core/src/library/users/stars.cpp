/*
 * Keeps users' stars for artists, albums and tracks, both as rows of the favorites table and as
 * StarredItem values that can be compared and hashed. An artist or album is known by its names and
 * server, a track by its file path, so two rows that reach one file through different library keys
 * become one item. set_starred changes the row first and then queues the same change for the
 * item's server, if it has one. The readers turn rows into items with item_of_row, and
 * relink_moved_favorites points track stars at files that have moved.
 */
#include "library/users/stars.h"

#include "base/hash.h"
#include "library/db/ids.h"
#include "library/db/paths.h"
#include "library/db/remote_rows.h"
#include "library/db/rows.h"
#include "library/db/visibility.h"
#include "library/query/browse_cache.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace tavro_core::library {

namespace {

// A path as the components it names: repeated and trailing separators do
// not count. Hashing and equality of track items go through it. Read from
// the text as the path's own iteration splits it on POSIX (one root
// directory for any run of leading separators, then the names between
// separators), without building the list of components.
std::string text_key(std::string_view text) {
  // "/music//a/b/" becomes "/music/a/b", "///" becomes "/" and an empty text stays empty.
  // Components such as "." and ".." are kept as ordinary names, and upper and lower case stay
  // distinct.
  std::string key;
  key.reserve(text.size());
  if (!text.empty() && text.front() == '/') key += '/';
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '/') {
      ++pos;
      continue;
    }
    // For the last name find gives npos, which min turns into the end of the text.
    const std::size_t end = std::min(text.find('/', pos), text.size());
    if (!key.empty() && key.back() != '/') key += '/';
    key.append(text.substr(pos, end - pos));
    pos = end;
  }
  return key;
}

std::string path_key(const std::filesystem::path& path) { return text_key(path.native()); }

// path_key(join_rel_path(key, rel)): join_rel_path puts the pieces of `rel`
// after those of a non-empty `key`, never replacing it.
std::string star_key(std::string_view key, std::string_view rel) {
  // Without a key the separator added below would turn the relative "a.flac" into the absolute
  // "/a.flac", so this case goes through the real path join.
  if (key.empty()) return path_key(join_rel_path(key, rel));
  std::string joined;
  joined.reserve(key.size() + 1 + rel.size());
  joined.append(key);
  // A key that already ends in a separator does no harm: "/m/" and "a.flac" join to "/m//a.flac",
  // which text_key reduces to "/m/a.flac".
  joined += '/';
  joined.append(rel);
  return text_key(joined);
}

// Only the text is compared and the disk is not asked, so a symbolic link and its target count as
// two paths.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return path_key(a) == path_key(b); }

sql::Result<Favorite> next_favorite_row(const sql::Statement& s) {
  // The column numbers follow the SELECT in favorites_of_user; the two have to change together.
  TAVRO_TRY(kind, s.text(0));
  TAVRO_TRY(name, s.text(1));
  TAVRO_TRY(sub, s.opt_text(2));
  TAVRO_TRY(starred, s.i64(3));
  TAVRO_TRY(size, s.opt_i64(4));
  TAVRO_TRY(title, s.opt_text(5));
  TAVRO_TRY(artist, s.opt_text(6));
  TAVRO_TRY(duration, s.opt_i64(7));
  TAVRO_TRY(server, s.opt_text(8));
  Favorite row;
  // Callers pass over rows of other words before reading them.
  row.kind = favorite_kind(*kind).value_or(FavoriteKind::Track);
  row.name = std::move(*name);
  row.sub = std::move(*sub);
  row.starred_at = *starred;
  row.size = *size;
  row.title = std::move(*title);
  row.artist = std::move(*artist);
  row.duration_ms = *duration;
  row.server = std::move(*server);
  return row;
}

// Of two equal items the older star's time counts.
void keep_oldest(StarredTimes& times, StarredItem item, std::int64_t at) {
  // Two library keys can lead to one file, and their stars then collide here: times 200 and 150
  // leave 150, whichever comes first.
  const auto [it, fresh] = times.at.try_emplace(std::move(item), at);
  if (!fresh) it->second = std::min(it->second, at);
}

// What a star is queued under on its server, if it belongs to one.
struct ServerTarget {
  std::string server;
  std::string target;
};

sql::Result<std::optional<ServerTarget>> server_target(LibraryDb& db, const StarredItem& item) {
  // Artists and albums carry their server in the item, while a track has only its path and must be
  // looked up. An empty result means there is no server to tell.
  switch (item.kind) {
    case FavoriteKind::Artist:
      if (!item.server) return std::optional<ServerTarget>{};
      return std::optional<ServerTarget>(ServerTarget{*item.server, ids::artist_id(item.name)});
    case FavoriteKind::Album: {
      if (!item.server) return std::optional<ServerTarget>{};
      std::optional<std::string_view> title;
      // The view points into the item's own title, which outlives the call that reads it.
      if (item.title) title = *item.title;
      return std::optional<ServerTarget>(ServerTarget{*item.server, ids::album_id(item.name, title)});
    }
    case FavoriteKind::Track: {
      TAVRO_TRY(song, db.remote_id_of_track(item.path));
      if (!*song) return std::optional<ServerTarget>{};
      return std::optional<ServerTarget>(ServerTarget{(*song)->server, (*song)->remote_id});
    }
  }
  return std::optional<ServerTarget>{};
}

sql::Status queue_for_server(LibraryDb& db, const StarredItem& item, OutboxAction action) {
  TAVRO_TRY(target, server_target(db, item));
  // An item without a server is a success with nothing queued, so callers need not tell the cases
  // apart.
  if (!*target) return {};
  return db.enqueue_remote_action((*target)->server, action, (*target)->target, now_secs());
}

// Deletes every track star of `user` that names `path`, whatever library key
// it goes through.
sql::Status unstar_track(LibraryDb& db, UserId user, const std::filesystem::path& path) {
  // The paths are compared here and not in SQL, because one file can be stored split in different
  // ways: "/music" with "rock/a.flac" and "/music/rock" with "a.flac" are the same track.
  TAVRO_TRY(list, db.prepare("SELECT id, name, sub FROM favorites WHERE user_id = ?1 AND kind = 'track'"));
  if (auto b = list->bind(1, user.value); !b) return b;
  // The list is complete before the first delete, so no row is removed from the table while it is
  // still being read.
  TAVRO_TRY(stars, sql::collect<StarredTrack>(*list, rows::next_favorite));
  for (const auto& star : *stars) {
    if (!same_path(join_rel_path(star.library_key, star.rel_path.value_or("")), path)) continue;
    TAVRO_TRY(del, db.prepare_uncached("DELETE FROM favorites WHERE id = ?1"));
    if (auto b = del->bind(1, star.favorite_id); !b) return b;
    if (auto r = del->run(); !r) return r;
  }
  return {};
}

sql::Status unstar(LibraryDb& db, UserId user, const StarredItem& item) {
  switch (item.kind) {
    case FavoriteKind::Artist: {
      // IS also matches NULL with NULL, where = would not, so a star without a server can be
      // found. Having no such star is not an error.
      TAVRO_TRY(del, db.prepare_uncached(
                   "DELETE FROM favorites WHERE user_id = ?1 AND kind = 'artist' AND name = ?2 AND server IS ?3"));
      if (auto b = del->bind_all(user.value, item.name, item.server); !b) return b;
      return del->run();
    }
    case FavoriteKind::Album: {
      // The title needs IS for the same reason as the server: an album star may have no title.
      TAVRO_TRY(del, db.prepare_uncached("DELETE FROM favorites WHERE user_id = ?1 AND kind = 'album' AND name = ?2 "
                                   "AND sub IS ?3 AND server IS ?4"));
      if (auto b = del->bind_all(user.value, item.name, item.title, item.server); !b) return b;
      return del->run();
    }
    case FavoriteKind::Track: return unstar_track(db, user, item.path);
  }
  return {};
}

}  // namespace

std::string_view favorite_word(FavoriteKind kind) {
  // These words are what the kind column stores. favorite_kind reads them back, and several
  // queries here spell them out, so a change to one has to reach them all and the rows already
  // stored.
  switch (kind) {
    case FavoriteKind::Artist: return "artist";
    case FavoriteKind::Album: return "album";
    case FavoriteKind::Track: return "track";
  }
  return {};
}

std::optional<FavoriteKind> favorite_kind(std::string_view word) {
  // The match is exact, case included; other words give nullopt, which lets favorites_of_user pass
  // over such rows.
  if (word == "artist") return FavoriteKind::Artist;
  if (word == "album") return FavoriteKind::Album;
  if (word == "track") return FavoriteKind::Track;
  return std::nullopt;
}

StarredItem StarredItem::artist(std::optional<std::string> server, std::string name) {
  // Each of the three makers fills only the fields that equality and hashing read for its kind.
  StarredItem item;
  item.kind = FavoriteKind::Artist;
  item.server = std::move(server);
  item.name = std::move(name);
  return item;
}

StarredItem StarredItem::album(std::optional<std::string> server, std::string artist,
                               std::optional<std::string> title) {
  StarredItem item;
  item.kind = FavoriteKind::Album;
  item.server = std::move(server);
  item.name = std::move(artist);
  item.title = std::move(title);
  return item;
}

StarredItem StarredItem::track(std::filesystem::path path) {
  StarredItem item;
  item.kind = FavoriteKind::Track;
  // The path is kept as given; differences in separators are evened out when items are compared or
  // hashed.
  item.path = std::move(path);
  return item;
}

bool operator==(const StarredItem& a, const StarredItem& b) {
  // Whatever is compared here must agree with StarredItemHash: items that are equal need equal
  // hashes, or the sets and maps would miss them.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case FavoriteKind::Artist: return a.server == b.server && a.name == b.name;
    case FavoriteKind::Album: return a.server == b.server && a.name == b.name && a.title == b.title;
    case FavoriteKind::Track: return same_path(a.path, b.path);
  }
  return false;
}

std::size_t StarredItemHash::operator()(const StarredItem& item) const {
  const std::hash<std::string> text;
  // Absent and present-but-empty must differ: the marker byte keeps them apart.
  const auto opt = [&](const std::optional<std::string>& value) { return value ? text("\x01" + *value) : 0u; };
  // The kind starts the hash, so an artist and an album of the same name begin from different
  // values.
  std::size_t h = static_cast<std::size_t>(item.kind);
  const auto mix = [&h](std::size_t v) { h = base::hash_mix(h, v); };
  switch (item.kind) {
    case FavoriteKind::Artist:
      mix(opt(item.server));
      mix(text(item.name));
      break;
    case FavoriteKind::Album:
      mix(opt(item.server));
      mix(text(item.name));
      mix(opt(item.title));
      break;
    // The normalized key is hashed, not the raw path: "/m//a.flac" and "/m/a.flac" are equal items
    // and have to hash alike.
    case FavoriteKind::Track: mix(text(path_key(item.path))); break;
  }
  return h;
}

sql::Result<std::vector<Favorite>> LibraryDb::favorites_of_user(UserId user) {
  // Newest star first; the id decides between stars set within the same second.
  TAVRO_TRY(stmt, prepare("SELECT kind, name, sub, starred_at, size, title, artist, duration_ms, server FROM favorites "
                    "WHERE user_id = ?1 ORDER BY starred_at DESC, id DESC"));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  std::vector<Favorite> out;
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) break;
    TAVRO_TRY(kind, stmt->text(0));
    // The schema's check allows only the three words; a row of some other
    // writer is passed over rather than failing every listing.
    if (!favorite_kind(*kind)) continue;
    TAVRO_TRY(star, next_favorite_row(*stmt));
    out.push_back(std::move(*star));
  }
  return out;
}

sql::Result<StarredSets> LibraryDb::starred_sets(UserId user) {
  TAVRO_TRY(rows, favorites_of_user(user));
  StarredSets sets;
  for (const auto& row : *rows) {
    // Rows that become equal items collapse into one in the set, so a set can be smaller than the
    // number of rows.
    auto item = favorites::item_of_row(row);
    switch (item.kind) {
      case FavoriteKind::Artist: sets.artists.insert(std::move(item)); break;
      case FavoriteKind::Album: sets.albums.insert(std::move(item)); break;
      case FavoriteKind::Track: sets.tracks.insert(std::move(item)); break;
    }
  }
  return sets;
}

sql::Result<StarredTimes> LibraryDb::starred_track_files(UserId user) {
  TAVRO_TRY(rows, favorites_of_user(user));
  StarredTimes times;
  // Artists and albums go in as well as tracks. The rows come newest first, so keep_oldest has to
  // lower the time when an equal item turns up again.
  for (const auto& row : *rows) keep_oldest(times, favorites::item_of_row(row), row.starred_at);
  return times;
}

sql::Status add_starred_times(LibraryDb& db, UserId user, FavoriteKind kind, StarredTimes& times) {
  // Unsorted: sorting thousands of rows costs more than reading them.
  TAVRO_TRY(stmt, db.prepare("SELECT name, sub, server, starred_at FROM favorites WHERE user_id = ?1 AND kind = ?2"));
  // Only rows of the one kind are read, and they are added to what times already holds, so a
  // caller can gather several kinds in one map.
  if (auto b = stmt->bind_all(user.value, favorite_word(kind)); !b) return b;
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) break;
    Favorite star;
    star.kind = kind;
    TAVRO_TRY(name, stmt->text(0));
    TAVRO_TRY(sub, stmt->opt_text(1));
    TAVRO_TRY(server, stmt->opt_text(2));
    TAVRO_TRY(at, stmt->i64(3));
    star.name = std::move(*name);
    star.sub = std::move(*sub);
    star.server = std::move(*server);
    keep_oldest(times, favorites::item_of_row(star), *at);
  }
  return {};
}

sql::Status add_track_star_times(LibraryDb& db, UserId user, std::span<const query::Track> tracks,
                                 StarredTimes& times) {
  if (tracks.empty()) return {};
  // Every answer with songs asks this, so the user's stars are read once
  // per write and kept with the browsing lists.
  TAVRO_TRY(lists, query::cache::Lists::of(db, user));
  TAVRO_TRY(stars, query::cache::until_write(db, (*lists)->track_stars, [&]() -> sql::Result<query::cache::TrackStars> {
    // This reads the stars of all the user's tracks, not just the ones asked for, since the kept
    // result also serves later calls with other tracks.
    TAVRO_TRY(stmt, db.prepare("SELECT name, sub, starred_at FROM favorites WHERE user_id = ?1 AND kind = 'track'"));
    if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
    query::cache::TrackStars read;
    for (;;) {
      TAVRO_TRY(row, stmt->step());
      if (!*row) break;
      TAVRO_TRY(name, stmt->text(0));
      TAVRO_TRY(sub, stmt->opt_text(1));
      TAVRO_TRY(at, stmt->i64(2));
      const std::string rel = sub->value_or("");
      // The key has the same form as path_key of the joined path, so the lookup by track.path
      // below finds it. The value is a list because several stars may name one file.
      read[star_key(*name, rel)].emplace_back(join_rel_path(*name, rel), *at);
    }
    return read;
  }));
  for (const auto& track : tracks) {
    const auto found = (*stars)->find(path_key(track.path));
    if (found == (*stars)->end()) continue;
    // The item is made from the star's own path, which can differ from track.path in its
    // separators but compares equal to it. keep_oldest then picks the earliest of the stars.
    for (const auto& [path, at] : found->second) keep_oldest(times, StarredItem::track(path), at);
  }
  return {};
}

sql::Result<std::optional<Favorite>> LibraryDb::star_track_file(UserId user, const std::filesystem::path& file) {
  TAVRO_TRY(list, prepare("SELECT l.key FROM libraries l WHERE " TAVRO_VISIBLE_TO_USER " ORDER BY l.id"));
  if (auto b = list->bind(1, user.value); !b) return std::unexpected(b.error());
  // Collected whole first: the track lookup below runs on the same connection.
  TAVRO_TRY(keys, sql::collect<std::string>(*list, rows::next_text));
  for (auto& key : *keys) {
    // A library that does not contain the file gives no relative path and is passed over.
    auto rel = relative_path(file, key);
    if (!rel) continue;
    TAVRO_TRY(stmt, prepare("SELECT t.size, t.title, t.artist, t.duration_ms FROM tracks t "
                      "JOIN libraries l ON l.id = t.library_id WHERE l.key = ?1 AND t.rel_path = ?2"));
    if (auto b = stmt->bind_all(key, *rel); !b) return std::unexpected(b.error());
    TAVRO_TRY(row, stmt->step());
    // Lying under the folder is not enough, the track must be indexed there. With "/m" as the
    // first library and "/m/rock" as the second, a file indexed only in the second is starred
    // under "/m/rock"; if both have it, the lower id wins.
    if (!*row) continue;
    TAVRO_TRY(size, stmt->i64(0));
    TAVRO_TRY(title, stmt->text(1));
    TAVRO_TRY(artist, stmt->opt_text(2));
    TAVRO_TRY(duration, stmt->opt_i64(3));
    Favorite star;
    star.kind = FavoriteKind::Track;
    // Key and relative path are moved away only now, after the query that was bound to them has
    // given its row.
    star.name = std::move(key);
    star.sub = std::move(*rel);
    star.starred_at = now_secs();
    // Size, title, artist and duration are copied into the star because they are what
    // relink_moved_favorites goes by once the file is no longer at this path.
    star.size = *size;
    star.title = std::move(*title);
    star.artist = std::move(*artist);
    star.duration_ms = *duration;
    return std::optional<Favorite>(std::move(star));
  }
  return std::optional<Favorite>{};
}

sql::Result<bool> LibraryDb::insert_favorite(UserId user, const Favorite& row) {
  // OR IGNORE makes a second star of the same row a non-event: the stored row and its older
  // starred_at stay. The result then is false, which means nothing was added, not that the call
  // failed.
  TAVRO_TRY(stmt, prepare_uncached("INSERT OR IGNORE INTO favorites (user_id, kind, name, sub, starred_at, size, title, "
                             "artist, duration_ms, server) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  if (auto b = stmt->bind_all(user.value, favorite_word(row.kind), row.name, row.sub, row.starred_at, row.size,
                              row.title, row.artist, row.duration_ms, row.server);
      !b) {
    return std::unexpected(b.error());
  }
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return changes() > 0;
}

sql::Result<bool> LibraryDb::set_starred(UserId user, const StarredItem& item, bool star) {
  if (!star) {
    // Taking away a star that is not there still gives true, and the action is queued for the
    // server all the same.
    if (auto s = unstar(*this, user, item); !s) return std::unexpected(s.error());
    if (auto s = queue_for_server(*this, item, OutboxAction::Unstar); !s) return std::unexpected(s.error());
    return true;
  }
  Favorite row;
  row.kind = item.kind;
  row.starred_at = now_secs();
  switch (item.kind) {
    case FavoriteKind::Artist:
      row.name = item.name;
      row.server = item.server;
      break;
    case FavoriteKind::Album:
      row.name = item.name;
      row.sub = item.title;
      row.server = item.server;
      break;
    case FavoriteKind::Track: {
      TAVRO_TRY(found, star_track_file(user, item.path));
      // The file is in no library the user can see. This is the one case that gives false, and it
      // returns before anything is written or queued.
      if (!*found) return false;
      row = std::move(**found);
      break;
    }
  }
  // Only an error stops here. An item that already has its star passes as well, and the Star
  // action is queued again.
  if (auto added = insert_favorite(user, row); !added) return std::unexpected(added.error());
  if (auto s = queue_for_server(*this, item, OutboxAction::Star); !s) return std::unexpected(s.error());
  return true;
}

sql::Result<std::uint64_t> LibraryDb::relink_moved_favorites() {
  TAVRO_TRY(txn, begin_write());
  // A candidate is a track star whose library key and relative path no longer lead to a track row.
  // Without a size and a title there is too little to recognise the file by, so such stars stay as
  // they are.
  TAVRO_TRY(list, prepare("SELECT f.id, f.user_id, f.size, f.title, f.artist, f.duration_ms FROM favorites f "
                    "WHERE f.kind = 'track' AND f.size IS NOT NULL AND f.title IS NOT NULL AND NOT EXISTS "
                    "(SELECT 1 FROM tracks t JOIN libraries l ON l.id = t.library_id "
                    "WHERE l.key = f.name AND t.rel_path = f.sub) ORDER BY f.id"));
  // Collected before the loop because the updates below change the table this query reads.
  TAVRO_TRY(candidates, sql::collect<StarCandidate>(*list, rows::next_track_candidate));
  std::uint64_t moved = 0;
  for (const auto& star : *candidates) {
    // The file must be visible to the star's owner, agree in all four values and not be starred by
    // that user yet. The query runs anew for each star and so sees earlier moves: a file taken by
    // one star is not offered to the next. LIMIT 2 is enough to tell one match from several.
    TAVRO_TRY(match, prepare("SELECT l.key, t.rel_path FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE " TAVRO_VISIBLE_TO_USER
                       " AND t.size = ?2 AND t.title = ?3 AND t.artist IS ?4 AND t.duration_ms IS ?5 AND NOT EXISTS "
                       "(SELECT 1 FROM favorites g WHERE g.user_id = ?1 AND g.kind = 'track' AND g.name = l.key "
                       "AND g.sub = t.rel_path) LIMIT 2"));
    if (auto b = match->bind_all(star.user_id, star.size, star.title, star.artist, star.duration_ms); !b) {
      return std::unexpected(b.error());
    }
    TAVRO_TRY(found, sql::collect<KeyAndPath>(*match, rows::next_favorite_candidate));
    // Two files that fit equally: leave the star for a later scan to settle.
    if (found->size() != 1) continue;
    // Only the place changes, so the star keeps its id and its starred_at. A move from "a.flac" to
    // "new/a.flac" rewrites just sub, as the library key stays the same.
    TAVRO_TRY(update, prepare_uncached("UPDATE OR IGNORE favorites SET name = ?2, sub = ?3 WHERE id = ?1"));
    const auto& to = found->front();
    if (auto b = update->bind_all(star.favorite_id, to.library_key, to.rel_path); !b) {
      return std::unexpected(b.error());
    }
    if (auto r = update->run(); !r) return std::unexpected(r.error());
    // An update that OR IGNORE skipped changes no row and adds 0, so the total counts real moves.
    moved += static_cast<std::uint64_t>(changes());
  }
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return moved;
}


}  // namespace tavro_core::library

namespace tavro_core::favorites {

library::StarredItem item_of_row(const library::Favorite& row) {
  using library::FavoriteKind;
  using library::StarredItem;
  // The meaning of sub depends on the kind: the title for an album, the path below the library for
  // a track. A track's name holds the library key, and the two are joined into one path.
  switch (row.kind) {
    case FavoriteKind::Artist: return StarredItem::artist(row.server, row.name);
    case FavoriteKind::Album: return StarredItem::album(row.server, row.name, row.sub);
    case FavoriteKind::Track: return StarredItem::track(library::join_rel_path(row.name, row.sub.value_or("")));
  }
  return {};
}

bool is_starred(const library::StarredSets& sets, const library::StarredItem& item) {
  // Each kind has its own set, as filled by starred_sets, so only the one that can hold the item
  // is searched.
  switch (item.kind) {
    case library::FavoriteKind::Artist: return sets.artists.contains(item);
    case library::FavoriteKind::Album: return sets.albums.contains(item);
    case library::FavoriteKind::Track: return sets.tracks.contains(item);
  }
  return false;
}

std::string missing_label(const library::Favorite& row) {
  switch (row.kind) {
    case library::FavoriteKind::Track:
      // With artist "Ann" and title "Song" the label is "Ann - Song", with the title alone "Song".
      // Without a title the artist is not used and the relative path stands in.
      if (row.title && row.artist) return *row.artist + " - " + *row.title;
      if (row.title) return *row.title;
      return row.sub.value_or("");
    case library::FavoriteKind::Album: return row.name + " \u00B7 " + row.sub.value_or("(no album)");
    case library::FavoriteKind::Artist: return row.name;
  }
  return {};
}

}  // namespace tavro_core::favorites
