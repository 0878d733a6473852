/*
 * Stores plays under user, library key and relative path, and reads them back through one shared
 * join to the tracks indexed now. record_play finds the track, then its library's key, then raises
 * the stored row, and last queues the play for a server. Reads by track go through
 * each_track_play, whose callback decides whether a bad row fails the read or is kept under its
 * id. Reads by album group by server too, so where one entry per album key is wanted,
 * GreatestServer picks the row that stands.
 */
#include "library/query/plays.h"

#include "base/hash.h"
#include "base/numbers.h"
#include "library/db/one_row.h"
#include "library/db/remote_rows.h"
#include "library/db/rows.h"
#include "library/db/visibility.h"

#include <algorithm>
#include <functional>

namespace tavro_core::library {
namespace {

// Reached at a duration of 480 seconds; below that, half the duration is the smaller value.
constexpr auto kMaxThreshold = std::chrono::seconds(240);

// Plays joined to the tracks indexed now, under the visibility rule.
#define TAVRO_PLAYED_TRACKS                                           \
  " FROM plays p JOIN libraries l ON l.key = p.library_key "          \
  "JOIN tracks t ON t.library_id = l.id AND t.rel_path = p.rel_path " \
  "WHERE p.user_id = ?1 AND (" TAVRO_VISIBLE_TO_USER ")"

// None when the library went between the track's lookup and this one.
sql::Result<std::optional<std::string>> library_key_of(LibraryDb& db, std::int64_t library_id) {
  return sql::first_text(db, "SELECT key FROM libraries WHERE id = ?1", library_id);
}

// Each of the user's plays of a visible indexed track as keep(id, its
// figures or their error); a failure of keep ends the read with it.
template <typename Keep>
query::Result<void> each_track_play(LibraryDb& db, UserId user, Keep keep) {
  // The two figures keep their place after the id: the reads below go by column number.
  TAVRO_TRY(stmt, db.prepare("SELECT t.id, p.count, p.last_played" TAVRO_PLAYED_TRACKS));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) return {};
    TAVRO_TRY(id, stmt->i64(0));
    // The lambda gives TAVRO_TRY its own function to return from, so a count or time that does not
    // read becomes a value for keep. The id is read outside it: without an id there is nothing to
    // file the error under, so that failure ends the read.
    auto figures = [&]() -> query::Result<PlayCount> {
      TAVRO_TRY(n, stmt->u32(1));
      TAVRO_TRY(last, stmt->i64(2));
      return PlayCount{*n, *last};
    }();
    if (auto kept = keep(*id, std::move(figures)); !kept) return kept;
  }
}

// Of the rows of one album key on several servers, the one whose figures
// stand: the greatest server in byte order, as SQLite's BINARY collation
// sorts them, none before any.
class GreatestServer {
 public:
  // Whether the row of `server` stands over the rows of `key` seen before.
  bool stands(const AlbumKey& key, const std::optional<std::string>& server) {
    // The first server seen for a key is stored and stands at once; later ones must beat it.
    const auto [it, fresh] = servers_.try_emplace(key, server);
    if (fresh) return true;
    // An empty optional compares below every string, so the servers none, "a", "b" each stand in
    // turn, and a later "a" is refused. An equal server is refused too, so one instance must not
    // be fed the same rows twice.
    if (it->second >= server) return false;
    it->second = server;
    return true;
  }

 private:
  std::unordered_map<AlbumKey, std::optional<std::string>, AlbumKeyHash, AlbumKeyEqual> servers_;
};

// The users of this text add the GROUP BY themselves, since a further condition has to come before
// it. The server is column 4, after the sums.
#define TAVRO_ALBUM_PLAYS \
  "SELECT t.group_artist, t.album, SUM(p.count), MAX(p.last_played), l.server" TAVRO_PLAYED_TRACKS

// The rows of album_play_stats, or of one album key when given, added to
// `out`: each key's figures, or the error of any row of the key.
query::Result<void> add_album_figures(LibraryDb& db, UserId user, const AlbumKey* only, AlbumPlayFigures& out,
                                      GreatestServer& servers) {
  // IS rather than = lets a none title match the rows whose album is NULL. The server stays in the
  // grouping even for a single key, so one key can still give several rows.
  TAVRO_TRY(stmt, only ? db.prepare(TAVRO_ALBUM_PLAYS " AND t.group_artist = ?2 AND t.album IS ?3"
                                                      " GROUP BY t.group_artist, t.album, l.server")
                       : db.prepare(TAVRO_ALBUM_PLAYS " GROUP BY t.group_artist, t.album, l.server"));
  if (auto b = only ? stmt->bind_all(user.value, only->artist, only->title) : stmt->bind(1, user.value); !b) {
    return std::unexpected(b.error());
  }
  for (;;) {
    TAVRO_TRY(row, stmt->step());
    if (!*row) return {};
    TAVRO_TRY(group, stmt->text(0));
    TAVRO_TRY(album, stmt->opt_text(1));
    TAVRO_TRY(server, stmt->opt_text(4));
    AlbumKey key{std::move(*group), std::move(*album)};
    // Kept as results, not unwrapped by TAVRO_TRY: from here on the key is known and can carry the
    // error, while a failure in the key's own columns above ends the read.
    auto plays = stmt->size(2);
    auto last = stmt->i64(3);
    if (!plays || !last) {
      // An earlier row of the key, from another server, may have left figures; a key must be in
      // one of the two maps, not both.
      out.figures.erase(key);
      out.errors.insert_or_assign(std::move(key), plays ? last.error() : plays.error());
      continue;
    }
    // An error once noted outlasts later good rows of the key, whatever their server. The check by
    // stands comes before the key is moved from on the next line.
    if (out.errors.contains(key) || !servers.stands(key, *server)) continue;
    out.figures[std::move(key)] = AlbumPlayCount{*plays, *last};
  }
}

}  // namespace

// For example, 300 seconds give 150, while 600 seconds would give 300 and are held to 240.
std::chrono::nanoseconds play_threshold(std::chrono::nanoseconds duration) {
  if (duration < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::min<std::chrono::nanoseconds>(duration / 2, kMaxThreshold);
}

query::Result<bool> record_play(LibraryDb& db, UserId user, const std::filesystem::path& file,
                                std::int64_t played_at) {
  TAVRO_TRY(track, query::track_by_path(db, user, file));
  if (!*track) return false;
  // Plays are stored under the library's key, not its id, so the id the track carries has to be
  // translated first.
  TAVRO_TRY(key, library_key_of(db, (*track)->library_id));
  if (!*key) return false;
  // Without the cap, one time in the future would stay as last_played, because the update below
  // keeps the greater of the two times.
  const std::int64_t at = std::min(played_at, now_secs());
  {
    // Plays may arrive out of order: with 200 stored, a play at 150 raises the count by one and
    // leaves last_played at 200.
    TAVRO_TRY(stmt, db.prepare_uncached(
                  "INSERT INTO plays (user_id, library_key, rel_path, count, last_played) VALUES (?1, ?2, ?3, 1, ?4) "
                  "ON CONFLICT (user_id, library_key, rel_path) DO UPDATE SET count = count + 1, "
                  "last_played = MAX(last_played, excluded.last_played)"));
    if (auto b = stmt->bind_all(user.value, **key, (*track)->rel_path, at); !b) return std::unexpected(b.error());
    if (auto s = stmt->run(); !s) return std::unexpected(s.error());
  }
  // A separate statement: the count stands even when queueing fails.
  TAVRO_TRY(song, db.remote_id_of_track(file));
  if (*song) {
    // The server gets the same capped time that went into the table.
    if (auto s = db.enqueue_remote_action((*song)->server, OutboxAction::Play, (*song)->remote_id, at); !s) {
      return std::unexpected(s.error());
    }
  }
  return true;
}

// A none title hashes as all one bits, apart from an empty title, which goes through the string
// hash. A chance collision does no harm, as AlbumKeyEqual still tells the two apart.
std::size_t AlbumKeyHash::operator()(const AlbumKeyView& key) const {
  const std::size_t title = key.title ? std::hash<std::string_view>{}(*key.title) : ~std::size_t{0};
  return base::hash_mix(std::hash<std::string_view>{}(key.artist), title);
}

namespace rows {

// The track takes columns 0 to 16, so the count must be selected right after them.
sql::Result<PlayedTrack> next_played_track(const sql::Statement& s) {
  TAVRO_TRY(track, query::map_track(s));
  TAVRO_TRY(count, s.u32(17));
  return PlayedTrack{std::move(*track), *count};
}

// The columns follow TAVRO_ALBUM_PLAYS and not the order of the struct's members: the server is
// read last but is the second member.
sql::Result<AlbumPlays> next_album_plays(const sql::Statement& s) {
  TAVRO_TRY(group, s.text(0));
  TAVRO_TRY(album, s.opt_text(1));
  TAVRO_TRY(plays, s.size(2));
  TAVRO_TRY(last, s.i64(3));
  TAVRO_TRY(server, s.opt_text(4));
  return AlbumPlays{std::move(*group), std::move(*server), std::move(*album), *plays, *last};
}

}  // namespace rows

namespace query {

// The order has to be in the statement here, because LIMIT cuts by it. The count is saturated
// since a size past the signed range would wrap to a negative number, which SQLite takes as no
// limit.
Result<std::vector<PlayedTrack>> most_played(LibraryDb& db, UserId user, std::size_t count) {
  TAVRO_TRY(stmt, db.prepare("SELECT " TAVRO_TRACK_COLUMNS ", p.count" TAVRO_PLAYED_TRACKS
                       " ORDER BY p.count DESC, p.last_played DESC LIMIT ?2"));
  if (auto b = stmt->bind_all(user.value, base::sat_cast<std::int64_t>(count)); !b) return std::unexpected(b.error());
  return sql::collect<PlayedTrack>(*stmt, rows::next_played_track);
}

Result<std::unordered_map<std::int64_t, PlayCount>> play_counts(LibraryDb& db, UserId user) {
  std::unordered_map<std::int64_t, PlayCount> out;
  auto read = each_track_play(db, user, [&](std::int64_t id, Result<PlayCount> figures) -> Result<void> {
    // Returning the row's error ends the read, so one bad row fails the whole map.
    if (!figures) return std::unexpected(std::move(figures.error()));
    out[id] = *figures;
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

Result<TrackPlayFigures> track_play_figures(LibraryDb& db, UserId user) {
  TrackPlayFigures out;
  auto read = each_track_play(db, user, [&](std::int64_t id, Result<PlayCount> figures) -> Result<void> {
    if (figures) {
      out.figures[id] = *figures;
    } else {
      // The callback goes on to succeed, so the rows after a bad one are still read.
      out.errors.insert_or_assign(id, std::move(figures.error()));
    }
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

Result<std::vector<AlbumPlays>> album_play_stats(LibraryDb& db, UserId user) {
  TAVRO_TRY(stmt, db.prepare(TAVRO_ALBUM_PLAYS " GROUP BY t.group_artist, t.album, l.server"));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  return sql::collect<AlbumPlays>(*stmt, rows::next_album_plays);
}

Result<AlbumPlayCounts> album_play_counts(LibraryDb& db, UserId user) {
  TAVRO_TRY(stats, album_play_stats(db, user));
  GreatestServer servers;
  AlbumPlayCounts out;
  out.reserve(stats->size());
  for (auto& s : *stats) {
    AlbumKey key{std::move(s.group_artist), std::move(s.album)};
    // stands is asked before the key is moved. A greater server met later overwrites the entry of
    // the one before.
    if (servers.stands(key, s.server)) out[std::move(key)] = AlbumPlayCount{s.plays, s.last_played};
  }
  return out;
}

Result<AlbumPlayFigures> album_play_figures(LibraryDb& db, UserId user) {
  AlbumPlayFigures out;
  {
    GreatestServer servers;
    // The usual case is one statement for all albums. Its error is dropped here on purpose, as the
    // slower way below finds out which keys it belongs to.
    if (add_album_figures(db, user, nullptr, out, servers)) return out;
  }
  // SQLite ends the whole statement at a sum past 64 bits: then album by
  // album, where only the albums whose own sums fail keep that error.
  TAVRO_TRY(stmt, db.prepare("SELECT DISTINCT t.group_artist, t.album" TAVRO_PLAYED_TRACKS));
  if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
  TAVRO_TRY(keys, sql::collect<AlbumKey>(*stmt, [](const sql::Statement& s) -> sql::Result<AlbumKey> {
    TAVRO_TRY(group, s.text(0));
    TAVRO_TRY(album, s.opt_text(1));
    return AlbumKey{std::move(*group), std::move(*album)};
  }));
  // The failed pass may have left some albums behind. Both the figures and the servers start anew:
  // a kept GreatestServer would refuse the servers it had already seen, and their figures would be
  // missing.
  out = AlbumPlayFigures{};
  GreatestServer servers;
  for (const auto& key : *keys) {
    if (auto added = add_album_figures(db, user, &key, out, servers); !added) {
      // A row of another server may have been added before the statement failed; the error takes
      // the place of the whole key.
      out.figures.erase(key);
      out.errors.insert_or_assign(key, std::move(added.error()));
    }
  }
  return out;
}

}  // namespace query

#undef TAVRO_ALBUM_PLAYS
#undef TAVRO_PLAYED_TRACKS

}  // namespace tavro_core::library
