/*
 * Stores a server's song listing as a mirror library and then lays the account's stars and play
 * counts over it. safe_rel_path turns a server path into the relative path that both steps use to
 * identify a track. replace_mirror loads the stored rows, writes the differences and deletes what
 * is no longer listed. merge_server_userdata needs the library row that replace_mirror creates and
 * does nothing without it; in it a local change still waiting to be sent wins over the server's
 * state. Both write inside one transaction whose commit comes last.
 */
#include "library/mirror/mirror.h"

#include "base/numbers.h"
#include "base/text.h"
#include "cache/song_cache.h"
#include "library/db/ids.h"
#include "library/db/one_row.h"
#include "library/db/remote_rows.h"
#include "remote/listing.h"

#include <sqlite3.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavro_core::library {
namespace {

using remote::RemoteSong;

// Two characters are enough, so the drive-relative form "C:song.mp3" is refused as well as
// "C:/song.mp3". A colon further along is not a drive and is only replaced later: "ab:c" becomes
// "ab_c".
bool is_drive_prefix(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Covers the control characters below the space, DEL, and the C1 range up to 0x9F.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// These are the characters Windows does not allow in file names. The two slashes are not listed
// because safe_rel_path has already split the path at them.
bool is_reserved(char32_t cp) {
  return cp == '<' || cp == '>' || cp == ':' || cp == '"' || cp == '|' || cp == '?' || cp == '*';
}

// The segment must not be empty, since the last character is looked at below; safe_rel_path skips
// empty ones. Different names can end up equal: "a?b" and "a*b" both give "a_b", and
// replace_mirror then keeps the first of them.
std::string clean_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  std::size_t pos = 0;
  while (pos < segment.size()) {
    const char32_t cp = text::next_code_point(segment, pos);
    text::append_utf8(out, is_control(cp) || is_reserved(cp) ? U'_' : cp);
  }
  // Windows drops a dot or space at the end of a name, so the file would not be found under the
  // stored path. Replacing the last character is enough: "What?." becomes "What_." in the loop and
  // "What__" here, and "a.." becomes "a._".
  if (out.back() == '.' || out.back() == ' ') out.back() = '_';
  return out;
}

// The album artist is taken whenever it is present, otherwise the track artist. Trimming only
// tests for a blank name; the name itself is returned with its spaces.
std::string group_artist_of(const RemoteSong& song) {
  const std::optional<std::string>& taken = song.album_artist ? song.album_artist : song.artist;
  if (!taken || text::trim(*taken).empty()) return "Unknown artist";
  return *taken;
}

// A track row as stored, to tell whether a listed song changes it.
struct StoredTrack {
  std::int64_t id = 0;
  std::int64_t size = 0;
  std::string format;
  bool playable = true;
  std::string title;
  std::optional<std::string> artist, album, album_artist;
  std::string group_artist;
  std::optional<std::int64_t> track_no, disc_no, year;
  std::optional<std::string> genre;
  std::optional<std::int64_t> duration_ms;
  // Empty when the track has no row in remote_tracks. It then differs from any listed id, so
  // replace_mirror writes the row.
  std::optional<std::string> remote_id;
  // The loudness row: present, and equal to what the song would write.
  bool has_loudness = false;
  // replace_mirror writes 0 as the time, so any other value here makes the loudness row count as
  // changed.
  std::int64_t loudness_mtime = 0, loudness_size = 0;
  double gain_db = 0;
  std::optional<double> peak;
  std::string loudness_source;
};

// Reads columns 1 to 20 in the order of the SELECT in replace_mirror, which reads column 0, the
// path, itself. A column added or moved there has to be followed here, since the values are
// matched by number alone.
sql::Result<StoredTrack> next_stored_track(const sql::Statement& s) {
  StoredTrack t;
  TAVRO_TRY(id, s.i64(1));
  TAVRO_TRY(size, s.i64(2));
  TAVRO_TRY(format, s.opt_text(3));
  TAVRO_TRY(playable, s.boolean(4));
  TAVRO_TRY(title, s.opt_text(5));
  TAVRO_TRY(artist, s.opt_text(6));
  TAVRO_TRY(album, s.opt_text(7));
  TAVRO_TRY(album_artist, s.opt_text(8));
  TAVRO_TRY(group_artist, s.opt_text(9));
  TAVRO_TRY(track_no, s.opt_i64(10));
  TAVRO_TRY(disc_no, s.opt_i64(11));
  TAVRO_TRY(year, s.opt_i64(12));
  TAVRO_TRY(genre, s.opt_text(13));
  TAVRO_TRY(duration, s.opt_i64(14));
  TAVRO_TRY(remote_id, s.opt_text(15));
  t.id = *id;
  t.size = *size;
  t.format = format->value_or("\x01");  // NULL never equals a listed format
  t.playable = *playable;
  // A NULL title gets the same marker as the format, so the row compares as changed and is
  // rewritten. The group artist below is treated alike.
  t.title = title->value_or("\x01");
  t.artist = std::move(*artist);
  t.album = std::move(*album);
  t.album_artist = std::move(*album_artist);
  t.group_artist = group_artist->value_or("\x01");
  t.track_no = *track_no;
  t.disc_no = *disc_no;
  t.year = *year;
  t.genre = std::move(*genre);
  t.duration_ms = *duration;
  t.remote_id = std::move(*remote_id);
  // The loudness columns come from a LEFT JOIN, so NULL in the first of them is read as no
  // loudness row. The fields then keep their defaults and has_loudness stays false.
  if (!s.is_null(16)) {
    TAVRO_TRY(mtime, s.i64(16));
    TAVRO_TRY(lsize, s.i64(17));
    TAVRO_TRY(gain, s.f64(18));
    TAVRO_TRY(peak, s.opt_f64(19));
    TAVRO_TRY(source, s.text(20));
    t.has_loudness = true;
    t.loudness_mtime = *mtime;
    t.loudness_size = *lsize;
    t.gain_db = *gain;
    t.peak = *peak;
    t.loudness_source = std::move(*source);
  }
  return t;
}

// Two missing values are equal and a missing one differs from any number, 0 included: an absent
// year is not the year 0.
template <typename A, typename B>
bool same_number(const std::optional<A>& stored, const std::optional<B>& listed) {
  if (!stored || !listed) return stored.has_value() == listed.has_value();
  return *stored == static_cast<std::int64_t>(*listed);
}

// SQLite integers are signed 64-bit, so a larger value is held at the maximum instead of turning
// negative. The comparisons use the same conversion, which keeps an oversized file from looking
// changed at each listing.
std::int64_t stored_size(std::uint64_t size) { return base::sat_cast<std::int64_t>(size); }

// Compares the columns that the upsert in replace_mirror overwrites. A column added to that
// statement must be added here too, or a song that differs only in it would never be rewritten.
// The added time is left out because an update keeps it.
bool track_unchanged(const StoredTrack& t, const RemoteSong& song, bool playable, const std::string& group) {
  return t.size == stored_size(song.size) && t.format == song.format && t.playable == playable &&
         t.title == song.title && t.artist == song.artist && t.album == song.album &&
         t.album_artist == song.album_artist && t.group_artist == group && same_number(t.track_no, song.track_no) &&
         same_number(t.disc_no, song.disc_no) && same_number(t.year, song.year) && t.genre == song.genre &&
         same_number(t.duration_ms, song.duration_ms);
}

// With no listed gain, the track is unchanged only if it has no loudness row. With one, the stored
// row must equal what replace_mirror would write, including time 0 and source "measured", so a row
// from elsewhere is replaced. The size takes part as well, so a new file size alone rewrites the
// row.
bool loudness_unchanged(const StoredTrack& t, const RemoteSong& song) {
  if (!song.replay_gain) return !t.has_loudness;
  const auto& g = *song.replay_gain;
  const bool same_peak = g.peak ? t.peak && *t.peak == static_cast<double>(*g.peak) : !t.peak;
  return t.has_loudness && t.loudness_mtime == 0 && t.loudness_size == stored_size(song.size) &&
         t.gain_db == static_cast<double>(g.gain_db) && same_peak && t.loudness_source == "measured";
}

// Gives a stored favorite the same key that the server's stars and the pending targets use.
// Anything but "artist" is treated as an album, which holds because the caller selects just these
// two kinds.
std::string star_key(std::string_view kind, const std::string& name, const std::optional<std::string>& sub) {
  return kind == "artist" ? ids::artist_id(name) : ids::album_id(name, sub);
}

}  // namespace

namespace mirror {

// Splits at both kinds of slash, drops empty and "." segments, cleans the rest and joins them with
// "/". For example "Music\.\Ann//Song?.mp3" gives "Music/Ann/Song_.mp3".
std::optional<std::string> safe_rel_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\' || is_drive_prefix(path)) return std::nullopt;
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // The bound includes the end of the path, where a trailing slash leaves one empty segment that
  // is skipped. After the last segment start is size + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    // The whole path is refused rather than resolved, so "a/../b" gives none. The test has to
    // precede the cleaning, which would turn ".." into an ordinary name, "._".
    if (segment == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += clean_segment(segment);
  }
  // Reached with nothing collected for paths such as "." or "./", which name no file.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace mirror

// Finds or creates the library row, loads its tracks, goes through the songs, then removes tracks
// that no accepted song claimed. An error returns before the commit at the end. An empty listing
// is a valid one and removes every track of the mirror.
sql::Result<MirrorCounts> LibraryDb::replace_mirror(std::string_view server, const std::filesystem::path& root,
                                                    std::span<const RemoteSong> songs) {
  const std::string root_text = text::lossy_utf8(root.native());
  TAVRO_TRY(txn, begin_write());

  std::int64_t library_id = 0;
  {
    TAVRO_TRY(find, prepare("SELECT id, key, root FROM libraries WHERE server = ?1"));
    if (auto b = find->bind(1, server); !b) return std::unexpected(b.error());
    TAVRO_TRY(row, find->step());
    if (*row) {
      TAVRO_TRY(id, find->i64(0));
      TAVRO_TRY(key, find->text(1));
      TAVRO_TRY(old_root, find->text(2));
      library_id = *id;
      find->reset();
      // The root text serves as both key and root. When the mirror folder has moved, the same row
      // is updated, so its id and the tracks that refer to it stay.
      if (*key != root_text || *old_root != root_text) {
        if (auto s = sql::run_one(*this, "UPDATE libraries SET key = ?2, root = ?2 WHERE id = ?1", library_id, root_text);
            !s) {
          return std::unexpected(s.error());
        }
      }
    } else {
      find->reset();
      TAVRO_TRY(insert, prepare("INSERT INTO libraries (key, root, owner_id, shared, server) "
                                "VALUES (?1, ?1, ?2, 0, ?3) RETURNING id"));
      if (auto b = insert->bind_all(root_text, UserId::LOCAL.value, server); !b) return std::unexpected(b.error());
      TAVRO_TRY(made, insert->step());
      if (!*made) return std::unexpected(DbError::sqlite(SQLITE_DONE, "query returned no rows"));
      TAVRO_TRY(id, insert->i64(0));
      library_id = *id;
      if (auto r = insert->run(); !r) return std::unexpected(r.error());
    }
  }

  // Holds the state before any write, keyed by relative path. It is not changed afterwards, so the
  // pointers taken into it in the song loop stay valid.
  std::unordered_map<std::string, StoredTrack> stored;
  {
    // The LEFT JOINs keep tracks without a remote id or loudness row in the result. If such tracks
    // were missing here, they would be counted as added and could not be removed once unlisted.
    TAVRO_TRY(list, prepare_uncached(
                        "SELECT t.rel_path, t.id, t.size, t.format, t.playable, t.title, t.artist, t.album, "
                        "t.album_artist, t.group_artist, t.track_no, t.disc_no, t.year, t.genre, t.duration_ms, "
                        "r.remote_id, g.mtime_ns, g.size, g.gain_db, g.peak, g.source FROM tracks t "
                        "LEFT JOIN remote_tracks r ON r.track_id = t.id LEFT JOIN loudness g ON g.track_id = t.id "
                        "WHERE t.library_id = ?1"));
    if (auto b = list->bind(1, library_id); !b) return std::unexpected(b.error());
    for (;;) {
      TAVRO_TRY(row, list->step());
      if (!*row) break;
      TAVRO_TRY(rel, list->text(0));
      TAVRO_TRY(track, next_stored_track(*list));
      stored.emplace(std::move(*rel), std::move(*track));
    }
  }

  // A conflict on library and path updates the row in place, so the track keeps its id, its added
  // time and whatever refers to that id. RETURNING gives the id for a new row and an updated one
  // alike.
  TAVRO_TRY(upsert, prepare_uncached(
                        "INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, "
                        "artist, album, album_artist, group_artist, track_no, disc_no, year, genre, duration_ms) "
                        "VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
                        "ON CONFLICT (library_id, rel_path) DO UPDATE SET size = excluded.size, "
                        "format = excluded.format, playable = excluded.playable, title = excluded.title, "
                        "artist = excluded.artist, album = excluded.album, album_artist = excluded.album_artist, "
                        "group_artist = excluded.group_artist, track_no = excluded.track_no, "
                        "disc_no = excluded.disc_no, year = excluded.year, genre = excluded.genre, "
                        "duration_ms = excluded.duration_ms RETURNING id"));
  TAVRO_TRY(set_remote, prepare_uncached("INSERT OR REPLACE INTO remote_tracks (track_id, remote_id) VALUES (?1, ?2)"));
  TAVRO_TRY(set_gain, prepare_uncached("INSERT OR REPLACE INTO loudness (track_id, mtime_ns, size, gain_db, peak, "
                                       "source) VALUES (?1, 0, ?2, ?3, ?4, 'measured')"));
  TAVRO_TRY(drop_gain, prepare_uncached("DELETE FROM loudness WHERE track_id = ?1"));
  const std::int64_t now = now_secs();

  MirrorCounts counts;
  // Serves twice: a path already in it marks a duplicate in the listing, and a stored path not in
  // it at the end marks a track to remove.
  std::unordered_set<std::string> seen;
  seen.reserve(songs.size());
  for (const RemoteSong& song : songs) {
    // The tests below run from left to right, so a refused path never enters the seen set and a
    // track stored under it earlier is removed at the end. Of two songs cleaned to one path, the
    // first wins and the second is skipped.
    auto rel = mirror::safe_rel_path(song.path);
    // A song the cache could not hold is never listed: its download would fail.
    if (!rel || cache::unfit_path(root, *rel) || !seen.insert(*rel).second) {
      ++counts.skipped;
      continue;
    }
    const bool playable = song.format != "wma";
    const std::string group = group_artist_of(song);
    const auto old = stored.find(*rel);
    const StoredTrack* before = old == stored.end() ? nullptr : &old->second;

    std::int64_t track_id = 0;
    // An equal row is not written at all; its known id still serves the remote id and loudness
    // checks below, which concern other tables.
    if (before && track_unchanged(*before, song, playable, group)) {
      track_id = before->id;
    } else {
      if (auto b = upsert->bind_all(library_id, *rel, stored_size(song.size), now, song.format, playable ? 1 : 0,
                                    song.title, song.artist, song.album, song.album_artist, group, song.track_no,
                                    song.disc_no, song.year, song.genre,
                                    song.duration_ms ? std::optional<std::int64_t>(stored_size(*song.duration_ms))
                                                     : std::nullopt);
          !b) {
        return std::unexpected(b.error());
      }
      TAVRO_TRY(row, upsert->step());
      if (!*row) return std::unexpected(DbError::sqlite(SQLITE_DONE, "query returned no rows"));
      TAVRO_TRY(id, upsert->i64(0));
      track_id = *id;
      if (auto r = upsert->run(); !r) return std::unexpected(r.error());
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next song depends on this.
      upsert->reset();
    }
    // Checked apart from the track columns, since a server can give a file a new id while its tags
    // and size stay the same.
    if (!before || before->remote_id != song.id) {
      if (auto b = set_remote->bind_all(track_id, song.id); !b) return std::unexpected(b.error());
      if (auto r = set_remote->run(); !r) return std::unexpected(r.error());
      set_remote->reset();
    }
    if (!before || !loudness_unchanged(*before, song)) {
      // The gain statement takes four values and the delete just the track id, so statement and
      // bindings must be chosen by the same test. The delete clears a gain the server no longer
      // lists; for a new track it finds nothing.
      sql::Statement& stmt = song.replay_gain ? *set_gain : *drop_gain;
      sql::Status bound = song.replay_gain
                              ? stmt.bind_all(track_id, stored_size(song.size),
                                              static_cast<double>(song.replay_gain->gain_db),
                                              song.replay_gain->peak ? std::optional<double>(*song.replay_gain->peak)
                                                                     : std::nullopt)
                              : stmt.bind_all(track_id);
      if (!bound) return std::unexpected(bound.error());
      if (auto r = stmt.run(); !r) return std::unexpected(r.error());
      stmt.reset();
    }
    if (before) {
      ++counts.updated;
    } else {
      ++counts.added;
    }
  }

  TAVRO_TRY(remove, prepare_uncached("DELETE FROM tracks WHERE id = ?1"));
  for (const auto& [rel, track] : stored) {
    if (seen.contains(rel)) continue;
    if (auto b = remove->bind(1, track.id); !b) return std::unexpected(b.error());
    if (auto r = remove->run(); !r) return std::unexpected(r.error());
    remove->reset();
    ++counts.removed;
  }
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return counts;
}

// Server state is applied to everything except targets with a local change waiting. Track stars
// and plays are stored by library key and relative path, artist and album stars by name and
// server.
sql::Status LibraryDb::merge_server_userdata(std::string_view server, std::span<const RemoteSong> songs,
                                             const remote::ServerStars& stars, std::int64_t since) {
  TAVRO_TRY(pending, pending_targets_of(server, since));
  TAVRO_TRY(pending_plays, pending_play_counts(server));
  TAVRO_TRY(txn, begin_write());
  TAVRO_TRY(key_row, sql::first_text(*this, "SELECT key FROM libraries WHERE server = ?1", server));
  // Without a mirror of this server there is no key to store under, so the untouched transaction
  // is closed and the merge succeeds.
  if (!*key_row) return txn->commit();
  const std::string& key = **key_row;
  const std::int64_t user = UserId::LOCAL.value;
  const std::int64_t now = now_secs();

  std::unordered_map<std::string, const RemoteSong*> by_path;
  by_path.reserve(songs.size());
  for (const RemoteSong& song : songs) {
    // Songs without a safe path are left out, as they have no track. The map points into the
    // caller's songs and copies none of them.
    if (auto rel = mirror::safe_rel_path(song.path)) by_path[std::move(*rel)] = &song;
  }

  // Track stars.
  std::vector<std::string> starred_paths;
  {
    TAVRO_TRY(list, prepare("SELECT sub FROM favorites WHERE user_id = ?1 AND kind = 'track' AND name = ?2"));
    if (auto b = list->bind_all(user, key); !b) return b;
    for (;;) {
      TAVRO_TRY(row, list->step());
      if (!*row) break;
      TAVRO_TRY(sub, list->opt_text(0));
      starred_paths.push_back(sub->value_or(""));
    }
  }
  // Runs after the SELECT has finished, so the table is not changed while it is being read. A star
  // stays if its song is listed and is either starred on the server or has a change waiting;
  // otherwise it goes.
  for (const auto& path : starred_paths) {
    const auto it = by_path.find(path);
    if (it != by_path.end() && (pending->contains(it->second->id) || it->second->starred_at)) continue;
    if (auto s = sql::run_one(*this, "DELETE FROM favorites WHERE user_id = ?1 AND kind = 'track' AND name = ?2 AND sub = ?3",
                         user, key, path);
        !s) {
      return s;
    }
  }
  TAVRO_TRY(add_star, prepare_uncached("INSERT OR IGNORE INTO favorites (user_id, kind, name, sub, starred_at, size, "
                                       "title, artist, duration_ms) VALUES (?1, 'track', ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  TAVRO_TRY(add_play, prepare_uncached("INSERT INTO plays (user_id, library_key, rel_path, count, last_played) "
                                       "VALUES (?1, ?2, ?3, ?4, ?5)"));
  // Plays are rebuilt rather than adjusted: the old rows go and the loop below inserts fresh
  // totals. Both parts need the same transaction, or a failure between them would lose the counts.
  if (auto s = sql::run_one(*this, "DELETE FROM plays WHERE user_id = ?1 AND library_key = ?2", user, key); !s) return s;
  for (const auto& [path, song] : by_path) {
    // A waiting change may be a star taken off locally, which the server's old star must not bring
    // back.
    if (song->starred_at && !pending->contains(song->id)) {
      const std::optional<std::int64_t> duration =
          song->duration_ms ? std::optional<std::int64_t>(stored_size(*song->duration_ms)) : std::nullopt;
      if (auto b = add_star->bind_all(user, key, path, *song->starred_at, stored_size(song->size), song->title,
                                      song->artist, duration);
          !b) {
        return b;
      }
      if (auto r = add_star->run(); !r) return r;
      add_star->reset();
    }
    const auto waiting = pending_plays->find(song->id);
    // Adds plays the server has not been told of yet: 10 on the server and 2 waiting give 12. The
    // sum stops at the largest value instead of wrapping round.
    const std::uint32_t count = base::sat_add(song->play_count, waiting == pending_plays->end() ? 0u : waiting->second);
    if (count == 0) continue;
    if (auto b = add_play->bind_all(user, key, path, count, song->last_played.value_or(now)); !b) return b;
    if (auto r = add_play->run(); !r) return r;
    add_play->reset();
  }

  // Artist and album stars of the server.
  struct Entry {
    const char* kind;
    std::string name;
    std::optional<std::string> sub;
    std::int64_t starred_at;
  };
  // Keyed by artist or album id, so the lookups below do not depend on how names are stored. If
  // two server entries share an id, the later one is kept.
  std::unordered_map<std::string, Entry> server_stars;
  for (const auto& a : stars.artists) {
    server_stars.insert_or_assign(ids::artist_id(a.name), Entry{"artist", a.name, std::nullopt, a.starred_at});
  }
  for (const auto& a : stars.albums) {
    server_stars.insert_or_assign(ids::album_id(a.artist, a.title), Entry{"album", a.artist, a.title, a.starred_at});
  }
  std::vector<std::int64_t> dropped;
  {
    TAVRO_TRY(list, prepare("SELECT id, kind, name, sub FROM favorites WHERE user_id = ?1 AND kind IN ('artist', "
                            "'album') AND server = ?2"));
    if (auto b = list->bind_all(user, server); !b) return b;
    for (;;) {
      TAVRO_TRY(row, list->step());
      if (!*row) break;
      TAVRO_TRY(id, list->i64(0));
      TAVRO_TRY(kind, list->text(1));
      TAVRO_TRY(name, list->text(2));
      TAVRO_TRY(sub, list->opt_text(3));
      const std::string k = star_key(*kind, *name, *sub);
      // A star is dropped when the server no longer has it and no local change waits. The query is
      // limited to this server's rows, so other artist and album stars are not touched.
      if (!server_stars.contains(k) && !pending->contains(k)) dropped.push_back(*id);
    }
  }
  for (const std::int64_t id : dropped) {
    if (auto s = sql::run_one(*this, "DELETE FROM favorites WHERE id = ?1", id); !s) return s;
  }
  TAVRO_TRY(add_item, prepare_uncached("INSERT OR IGNORE INTO favorites (user_id, kind, name, sub, starred_at, server) "
                                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  // Stars already stored are ignored by the insert and keep their old row and time.
  for (const auto& [k, entry] : server_stars) {
    if (pending->contains(k)) continue;
    if (auto b = add_item->bind_all(user, entry.kind, entry.name, entry.sub, entry.starred_at, server); !b) return b;
    if (auto r = add_item->run(); !r) return r;
    add_item->reset();
  }
  return txn->commit();
}

// A library with a server is a mirror; local folders have NULL there. The order by id matters to
// mirror_of_file, which takes the first root that fits. The counting subquery gives 0 for an empty
// mirror instead of leaving it out.
sql::Result<std::vector<MirrorLibrary>> LibraryDb::mirrors() {
  TAVRO_TRY(stmt, prepare("SELECT l.id, l.server, l.root, (SELECT COUNT(*) FROM tracks t WHERE t.library_id = l.id) "
                          "FROM libraries l WHERE l.server IS NOT NULL ORDER BY l.id"));
  return sql::collect<MirrorLibrary>(*stmt, rows::next_mirror);
}

// The order decides the result: changes() reports the last statement, so true means that a library
// row was deleted. With the deletes swapped it would speak of playlists instead.
sql::Result<bool> LibraryDb::forget_server(std::string_view server) {
  if (auto s = sql::run_one(*this, "DELETE FROM playlists WHERE server = ?1", server); !s) return std::unexpected(s.error());
  if (auto s = sql::run_one(*this, "DELETE FROM libraries WHERE server = ?1", server); !s) return std::unexpected(s.error());
  return changes() > 0;
}

}  // namespace tavro_core::library
