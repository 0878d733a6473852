#pragma once
// What the connections to one database file keep of their browsing lists
// between calls, so that asking again for a list of a library that has not
// changed costs a copy, not a pass over every track. Internal to the library
// queries.
//
// A list is kept with the state of the database it was read from: the
// count in browse_changes, which triggers move on every write of a track
// row, a library or a grant by any connection, and the connection's scope
// (the ids in lib_scope). Anything else written (plays, stars, levels, a
// saved queue) leaves the lists kept. Lists of one file, state, scope and
// user are one copy shared by every connection of the process that asks for
// them; those of older states are let go as soon as a newer state is asked
// for and no call still reads them. Inside a write transaction of its own
// nothing is kept or used: a rollback takes its rows back and the count with
// them, and a later write may bring the count to the same number over other
// rows.
//
// The user's plays by album and by track and track stars also change with
// other writes, so they are kept for each connection apart, with a second
// stamp: PRAGMA data_version, which moves on a commit by any other
// connection, and sqlite3_total_changes64, which moves on every row this
// connection writes, kept or rolled back.
//
// Thread model: shared lists are filled and read under their own mutex,
// which a Lists takes on first use of them and holds until it goes; a
// thread takes no other lists' mutex while holding one (but may take the
// same again). The per-connection values are touched only by the thread
// that uses the connection at the time (LibraryDb's own rule).

#include "library/query/plays.h"
#include "library/query/query.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro_core::library::query::detail {
class Summary;      // summary_pass.h
class SearchTerms;  // search_terms.cpp
}  // namespace tavro_core::library::query::detail

namespace tavro_core::library::query::cache {

// The order of all_tracks: the ids as the statement returned them and, for
// each place of the sorted list, the index of the row that belongs there.
struct TrackOrder {
  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> order;
};

// PRAGMA data_version and sqlite3_total_changes64 (see the top): moves on
// any write, by this connection or another.
using WriteStamp = std::pair<std::int64_t, std::int64_t>;

// A value kept until the next write, with the stamp it was read at.
template <typename T>
struct UntilWrite {
  std::optional<T> value;
  WriteStamp stamp{};
};

// The values of the connections that asked, by the connection's number
// (connection_number): the stamps of two connections do not compare.
template <typename T>
using PerConnection = std::vector<std::pair<std::uint64_t, UntilWrite<T>>>;

// Every track star of a user by the key of its joined path: each path as
// starred and its time.
using TrackStars = std::unordered_map<std::string, std::vector<std::pair<std::filesystem::path, std::int64_t>>>;

// An album as the summary groups it: group artist and title (none apart
// from the empty one).
using AlbumOf = std::pair<std::string, std::optional<std::string>>;

// The track rows written between two states of the file, from browse_log:
// the rows' ids and the albums they were in before, each once, sorted.
struct ChangedRows {
  std::vector<std::int64_t> ids;
  std::vector<AlbumOf> old_albums;
};

// How the albums of a state were patched from those of the state before:
// for each album before, its index now (kGoneAlbum where its rows were
// read again), and the indices of the albums read again.
inline constexpr std::uint32_t kGoneAlbum = 0xFFFFFFFF;
struct AlbumMoves {
  std::vector<std::uint32_t> moved;
  std::vector<std::uint32_t> added;
};

// What the lists of an earlier state of the same user and scope had read,
// for the lists of a later state to patch with the rows written between:
// the state (browse_changes.n) and the lists, none where not read.
struct Earlier {
  std::int64_t changes = 0;
  std::optional<TrackList> track_list;
  std::shared_ptr<const detail::Summary> summary;
  std::optional<std::vector<Album>> albums;  // when they were the summary's
  // The orders of `albums` read in that state, until the later state's are
  // made from them.
  std::optional<std::vector<std::uint32_t>> name_order;
  std::optional<std::vector<std::uint32_t>> artist_order;
  std::optional<std::vector<std::uint32_t>> newest_order;
  // Set once the later state's albums were patched from `albums`.
  std::optional<AlbumMoves> album_moves;
  // The rows written since, read on first use; none when the log does not
  // tell (a library or grant written, too many rows, a row's id changed).
  std::optional<std::optional<ChangedRows>> changed;
};

// The lists of one user under one scope and one state of the database.
// Every field is filled when first asked for; none means not read yet.
struct UserLists {
  UserId user;
  std::int64_t changes = 0;  // browse_changes.n of the state; 0 for lists kept nowhere
  std::optional<std::vector<Album>> albums;  // albums() without an artist, in statement order
  // Orders of `albums`: for each place, the index of the album there.
  std::optional<std::vector<std::uint32_t>> name_order;
  std::optional<std::vector<std::uint32_t>> artist_order;
  std::optional<std::vector<std::uint32_t>> newest_order;
  std::optional<std::vector<Artist>> artists;  // artist order
  std::optional<std::vector<Genre>> genres;    // genre order
  std::optional<LibraryStats> stats;
  // What albums, artists, genres and stats were made from, and whether the
  // albums were its (not their statement's).
  std::shared_ptr<const detail::Summary> summary;
  bool albums_from_summary = false;
  // The lists of the state before, until these are read.
  std::optional<Earlier> earlier;
  // The order of all_tracks, carried over to the next state of the user's
  // lists, where the same rows need no sorting.
  std::shared_ptr<const TrackOrder> tracks;
  // all_tracks itself; of one user at most per file (keep_track_list).
  std::optional<TrackList> track_list;
  // True when every track of the index is in a library the user sees (read
  // with the summary lists).
  std::optional<bool> all_visible;
  // tokenize() of each artist's name (artist order) and of each album's
  // title, a space and group artist (name order), words joined by spaces.
  std::optional<std::vector<std::string>> artist_words;
  std::optional<std::vector<std::string>> album_words;
  // joined_words() of the texts above by the text, handed on to the next
  // state, where most names are the same.
  std::shared_ptr<std::unordered_map<std::string, std::string>> words;
  // The index's words of every track (search_terms.h) with the state they
  // were read or patched at, handed on to the next state to be patched.
  std::shared_ptr<detail::SearchTerms> terms;
  // query::album_play_figures and query::track_play_figures, shared with the
  // answers that read them.
  PerConnection<std::shared_ptr<const AlbumPlayFigures>> album_plays;
  PerConnection<std::shared_ptr<const TrackPlayFigures>> track_plays;
  PerConnection<TrackStars> track_stars;
  // How many tracks all_tracks gave last time, whatever the state: a size
  // to reserve, never an answer.
  std::size_t tracks_hint = 0;
  std::size_t tracks_text_hint = 0;  // and the bytes of their texts
};

// Shared lists with the mutex that guards them.
struct SharedLists {
  std::recursive_mutex mutex;
  UserLists lists;
};

// The lists of `user` as this connection sees the database now; or, when
// the connection may keep nothing now (inside its own write transaction, a
// file without the count's row, or SQLite refused the hook that frees the
// connection's entry with it), empty lists of its own that go with it.
// Fails only when the state cannot be read.
class Lists {
 public:
  static Result<Lists> of(LibraryDb& db, UserId user);

  // The lists, locked from the first use on.
  UserLists& operator*() { return lock(); }
  UserLists* operator->() { return &lock(); }

 private:
  UserLists& lock() {
    if (!held_.owns_lock()) held_ = std::unique_lock(shared_->mutex);
    return shared_->lists;
  }

  std::shared_ptr<SharedLists> shared_;
  std::unique_lock<std::recursive_mutex> held_;
};

// How many times the lists kept on this connection were dropped because
// what they read changed; 0 where nothing was kept. For tests.
std::uint64_t drops(LibraryDb& db);

// How many lists were patched from an earlier state rather than read
// afresh, by every connection of the process. For tests.
std::uint64_t patches();
void count_patch();
// The same for the orders of the albums.
std::uint64_t order_patches();
void count_order_patch();

// Keeps `list` as the all_tracks of `lists` and drops that of every other
// user, scope and state of the file kept now (unless another call is
// reading it): a list of every track is the largest thing kept (about 150
// bytes a track), so a file has one.
void keep_track_list(LibraryDb& db, UserLists& lists, const TrackList& list);

// The lists as the queries fill them (query_lists.cpp), for search: read on first
// use, failing as the list's own query would; valid while `lists` is.
Result<const std::vector<Artist>*> artists_of(LibraryDb& db, UserId user, UserLists& lists);
Result<const std::vector<Album>*> albums_of(LibraryDb& db, UserId user, UserLists& lists);
Result<const std::vector<std::uint32_t>*> name_order_of(LibraryDb& db, UserId user, UserLists& lists);

// The rows written since lists.earlier was read, or null when it was not
// or the log does not tell; valid while `lists` is.
Result<const ChangedRows*> changed_rows(LibraryDb& db, UserLists& lists);

// The write stamp of the connection now.
Result<WriteStamp> write_stamp(LibraryDb& db);

// A number of this connection no other connection of the process has had.
std::uint64_t connection_number(LibraryDb& db);

// The value of `kept`, read by `read` (a Result<T>) when none is kept or
// anything was written since; valid until the next call for it.
template <typename T, typename Read>
Result<const T*> until_write(LibraryDb& db, UntilWrite<T>& kept, Read read) {
  // Read before the value: a commit between the two only costs a read.
  auto stamp = write_stamp(db);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  if (!kept.value || kept.stamp != *stamp) {
    kept.value.reset();
    auto value = read();
    if (!value) return std::unexpected(std::move(value.error()));
    kept.value = std::move(*value);
    kept.stamp = *stamp;
  }
  return &*kept.value;
}

// The same for this connection's value among `kept`.
template <typename T, typename Read>
Result<const T*> until_write(LibraryDb& db, PerConnection<T>& kept, Read read) {
  const std::uint64_t mine = connection_number(db);
  auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& v) { return v.first == mine; });
  if (it == kept.end()) it = kept.emplace(kept.end(), mine, UntilWrite<T>{});
  return until_write(db, it->second, std::move(read));
}

// The user's plays of every album (query::album_play_figures) as this
// connection sees them now, read again after a write by anyone; held by
// whoever takes them, so they outlive the next read.
Result<std::shared_ptr<const AlbumPlayFigures>> album_play_figures(LibraryDb& db, UserId user, UserLists& lists);

// The same for the user's plays of every track (query::track_play_figures).
Result<std::shared_ptr<const TrackPlayFigures>> track_play_figures(LibraryDb& db, UserId user, UserLists& lists);

// The figures of album_play_figures, failing where any album's rows did not
// read (as query::album_play_counts does); valid while `lists` (Lists::of
// the same user) is.
Result<const AlbumPlayCounts*> album_play_counts(LibraryDb& db, UserId user, UserLists& lists);

}  // namespace tavro_core::library::query::cache
