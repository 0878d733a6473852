#pragma once
// The summary pass: one read of the visible tracks that gives the album,
// artist, genre and statistics lists together, and patches itself with the
// rows written since. Internal to the library queries.

#include "library/query/browse_cache.h"
#include "library/query/query.h"
#include "library/query/query_order.h"
#include "library/query/query_pass.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro_core::library::query::detail {

// One read of the visible tracks in storage order gives the albums, the
// artists, the genres and the statistics together: the grouping statements
// (list_statements.h) each walk the album index and fetch every row out of
// order, which costs several times a plain scan. Every aggregate is
// reproduced exactly (SQLite's MIN and MAX of text compare bytes, as
// std::string does; the composite keys are the same 0x1F-joined texts) and
// the albums come in the statements' order (group artist, title, server; none
// first). A value the statements would read differently (another storage
// class, an integer sum that could overflow, text that is not UTF-8, a year
// out of range) leaves the lists that use it to their statement.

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

}  // namespace tavro_core::library::query::detail
