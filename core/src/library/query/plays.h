#pragma once
// Play counts: one count and last-played time per user and file, kept by
// library key and relative path so they outlive a rebuilt index. The window
// counts a play once the threshold is passed; the server when a client
// scrobbles.

#include "library/query/query.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro_core::library {

// Half the track, but never more than four minutes. A negative duration
// counts as none.
std::chrono::nanoseconds play_threshold(std::chrono::nanoseconds duration);

// Counts one play of `file` at `played_at` (Unix seconds; a time in the
// future counts as now) and, for a file of a server's mirror with a remote
// id, queues the play for that server. The file is found as
// query::track_by_path finds it, whatever the connection's scope. False when
// it is no indexed track of a library the user may use; nothing is written
// then. A failure of the queueing comes back after the count was stored.
query::Result<bool> record_play(LibraryDb& db, UserId user, const std::filesystem::path& file,
                                std::int64_t played_at);

struct PlayedTrack {
  query::Track track;
  std::uint32_t count = 0;
};

struct PlayCount {
  std::uint32_t count = 0;
  std::int64_t last_played = 0;
  friend bool operator==(const PlayCount&, const PlayCount&) = default;
};

// One album's plays; the groups are those of query::Album, so the two match
// by (group_artist, album, server).
struct AlbumPlays {
  std::string group_artist;
  std::optional<std::string> server;
  std::optional<std::string> album;
  std::uint64_t plays = 0;
  std::int64_t last_played = 0;
};

// The album of an answer's plays: (group artist, title or none), whatever
// the server.
struct AlbumKey {
  std::string artist;
  std::optional<std::string> title;
  friend bool operator==(const AlbumKey&, const AlbumKey&) = default;
};

// An album key's texts without copies, for look-ups in maps by AlbumKey.
struct AlbumKeyView {
  std::string_view artist;
  std::optional<std::string_view> title;
  AlbumKeyView(std::string_view a, const std::optional<std::string>& t) : artist(a) {
    if (t) title = *t;
  }
  AlbumKeyView(const AlbumKey& key) : AlbumKeyView(key.artist, key.title) {}  // NOLINT: a key is its view
  friend bool operator==(const AlbumKeyView&, const AlbumKeyView&) = default;
};

// Both take views as well as keys (and hash them alike).
struct AlbumKeyHash {
  using is_transparent = void;
  std::size_t operator()(const AlbumKeyView& key) const;
};
struct AlbumKeyEqual {
  using is_transparent = void;
  bool operator()(const AlbumKeyView& a, const AlbumKeyView& b) const { return a == b; }
};

struct AlbumPlayCount {
  std::uint64_t plays = 0;
  std::int64_t last_played = 0;
  friend bool operator==(const AlbumPlayCount&, const AlbumPlayCount&) = default;
};

using AlbumPlayCounts = std::unordered_map<AlbumKey, AlbumPlayCount, AlbumKeyHash, AlbumKeyEqual>;

// The user's figures by track or by album as they are kept between calls:
// those of each key whose stored rows read, and the error of each key whose
// rows did not (values only another program writes), so that only what
// shows that key fails, with the error its own rows gave.
template <typename Map>
struct PlayFigures {
  Map figures;
  std::unordered_map<typename Map::key_type, DbError, typename Map::hasher, typename Map::key_equal> errors;
};
using TrackPlayFigures = PlayFigures<std::unordered_map<std::int64_t, PlayCount>>;
using AlbumPlayFigures = PlayFigures<AlbumPlayCounts>;

namespace rows {
// The 17 track columns, then the play count (unsigned 32-bit).
sql::Result<PlayedTrack> next_played_track(const sql::Statement& s);
// group artist, album, plays (negative as 0), last played, server.
sql::Result<AlbumPlays> next_album_plays(const sql::Statement& s);
}  // namespace rows

namespace query {

// Only plays of files indexed now and visible to the user count; a stored
// count above 2^32 - 1 fails the query.

// At most `count` tracks, most played first, ties to the later play.
Result<std::vector<PlayedTrack>> most_played(LibraryDb& db, UserId user, std::size_t count);
// Every visible track the user has played, by track id.
Result<std::unordered_map<std::int64_t, PlayCount>> play_counts(LibraryDb& db, UserId user);
// Unsorted.
Result<std::vector<AlbumPlays>> album_play_stats(LibraryDb& db, UserId user);
// album_play_stats by AlbumKey; where servers' albums share a key, the
// figures of the greatest server (no server first) stand.
Result<AlbumPlayCounts> album_play_counts(LibraryDb& db, UserId user);

// play_counts and album_play_counts with the error of a key's rows kept
// under that key instead of failing the read; only a failure of the
// reading itself (or of a row's key) fails it.
Result<TrackPlayFigures> track_play_figures(LibraryDb& db, UserId user);
Result<AlbumPlayFigures> album_play_figures(LibraryDb& db, UserId user);

}  // namespace query
}  // namespace tavro_core::library
