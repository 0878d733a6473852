/*
 * Puts two answers to the same question side by side: Reference runs plain SQL and sorts in C++
 * where needed, the query functions answer in their own way, and expect_lists_match compares the
 * two as text. answer() turns a result into one line per record by way of describe(), so a
 * mismatch prints readable lines, and order counts as well as content. A record field that
 * describe() leaves out isn't compared. Tests can insert rows built by track() and then call
 * expect_lists_match for a user.
 */
#pragma once
// The browsing lists' tests: the lists as their statements give them, and a
// library fixture that compares every list with them.

#include "library/db/fold.h"
#include "library/db/rows.h"
#include "library/db/visibility.h"
#include "library/query/browse_cache.h"
#include "library/query/query.h"
#include "library/query/search.h"
#include "support/library_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

// Not in an anonymous namespace: the test files share one fixture class.
namespace tavro_core::library::query::lists_fixture {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;
using tavro_test::TrackRow;

// The quotes keep a value that reads none apart from an absent one.
inline std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "none"; }

inline std::string describe(const Album& a) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", a.group_artist, opt(a.title), a.first_file.string(), a.sort_key,
                     opt(a.server), a.tracks, a.playable, a.duration_ms, a.added_at,
                     a.year ? std::to_string(*a.year) : "none");
}
inline std::string describe(const Artist& a) {
  return fmt::format("{}|{}|{}|{}|{}", a.name, a.sort_key, opt(a.server), a.albums, a.tracks);
}
inline std::string describe(const Genre& g) { return fmt::format("{}|{}|{}", g.name, g.tracks, g.albums); }
inline std::string describe(const LibraryStats& s) {
  return fmt::format("{}|{}|{}|{}|{}", s.tracks, s.albums, s.artists, s.unplayable, s.duration_ms);
}
template <typename T>
inline std::string opt_number(const std::optional<T>& n) {
  return n ? std::to_string(*n) : "none";
}
inline std::string describe(const Track& t) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", t.id, t.path.string(), t.rel_path, t.title,
                     opt(t.artist), opt(t.album), t.group_artist, opt_number(t.track_no), opt_number(t.disc_no),
                     opt_number(t.year), opt_number(t.duration_ms), t.playable, t.sort_key, t.library_id, t.format,
                     t.size, opt(t.genre));
}

template <typename T>
inline std::vector<std::string> describe(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(describe(item));
  return out;
}

// An answer as text: the records, or the error.
template <typename T>
inline std::vector<std::string> answer(const Result<T>& r) {
  // A failure becomes a one-line answer, so it differs from an empty list, and two failures match
  // if their texts do.
  if (!r) return {"error: " + to_string(r.error())};
  // Each type compiles just its own branch: a single record for the stats, the tracks() of a
  // TrackList, and the list itself for the rest.
  if constexpr (std::is_same_v<T, LibraryStats>) {
    return {describe(*r)};
  } else if constexpr (std::is_same_v<T, TrackList>) {
    return describe(r->tracks());
  } else {
    return describe(*r);
  }
}

// The statements as written for each list, read with the strict column rules.
class Reference {
 public:
  explicit Reference(LibraryDb& db) : db_(db) {}

  // ?2 stays unbound, which SQLite reads as NULL, so that condition is true and filters nothing.
  // The root and relative path are joined before MIN, so both halves come from the same track; two
  // separate MINs could pair one library's root with another's file. Grouping by server keeps
  // same-named albums of two servers apart.
  Result<std::vector<Album>> albums(UserId user) {
    return rows<Album>(
        "SELECT t.group_artist, t.album, MIN(t.year), COUNT(*), SUM(t.playable), SUM(t.duration_ms), MAX(t.added_at), "
        "MAX(CASE WHEN t.album_artist IS NOT NULL THEN t.album_artist_sort ELSE t.artist_sort END), "
        "MIN(l.root || char(31) || t.rel_path), l.server FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE (" TAVRO_VISIBLE_TO_USER
        ") AND ?2 IS NULL GROUP BY t.group_artist, t.album, l.server",
        user, [](const sql::Statement& s) -> Result<Album> {
          TAVRO_TRY(group, s.text(0));
          TAVRO_TRY(title, s.opt_text(1));
          TAVRO_TRY(year, s.opt_u16(2));
          TAVRO_TRY(count, s.i64(3));
          TAVRO_TRY(playable, s.i64(4));
          // SUM over nothing but NULL durations is NULL, hence the optional read and the 0 below.
          TAVRO_TRY(duration, s.opt_i64(5));
          TAVRO_TRY(added, s.i64(6));
          TAVRO_TRY(sort_name, s.opt_text(7));
          TAVRO_TRY(first, s.text(8));
          TAVRO_TRY(server, s.opt_text(9));
          Album a;
          // This is the char(31) of the statement: "/m", the separator and "x/a.flac" become
          // /m/x/a.flac.
          const auto sep = first->find('\x1f');
          a.first_file = std::filesystem::path(first->substr(0, sep)) / first->substr(sep + 1);
          a.sort_key = sort_key(*group, *sort_name);
          a.group_artist = *group;
          a.title = *title;
          a.year = *year;
          a.tracks = *count;
          a.playable = *playable;
          a.duration_ms = duration->value_or(0);
          a.added_at = *added;
          a.server = *server;
          return a;
        });
  }

  // COUNT(DISTINCT) skips NULL, so COALESCE makes an artist's tracks without an album count
  // together as one album. An artist on two servers gives two records, each with its own counts.
  Result<std::vector<Artist>> artists(UserId user) {
    TAVRO_TRY(list, rows<Artist>(
                        "SELECT t.group_artist, COUNT(DISTINCT COALESCE(t.album, '')), COUNT(*), "
                        "MAX(CASE WHEN t.album_artist IS NOT NULL THEN t.album_artist_sort ELSE t.artist_sort END), "
                        "l.server FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE " TAVRO_VISIBLE_TO_USER
                        " GROUP BY t.group_artist, l.server",
                        user, [](const sql::Statement& s) -> Result<Artist> {
                          TAVRO_TRY(name, s.text(0));
                          TAVRO_TRY(albums, s.i64(1));
                          TAVRO_TRY(tracks, s.i64(2));
                          TAVRO_TRY(sort_name, s.opt_text(3));
                          TAVRO_TRY(server, s.opt_text(4));
                          return Artist{*name, sort_key(*name, *sort_name), *server, *albums, *tracks};
                        }));
    // The server is the last tie-break, with an absent one first, so the same artist on two
    // servers has a fixed order.
    std::stable_sort(list->begin(), list->end(), [](const Artist& a, const Artist& b) {
      return std::tie(a.sort_key, a.name, a.server) < std::tie(b.sort_key, b.name, b.server);
    });
    return list;
  }

  Result<std::vector<Genre>> genres(UserId user) {
    // The separator keeps pairs apart that would otherwise join alike, such as artist "ab" with
    // album "c" and "a" with "bc". Tracks with no genre or an empty one are left out.
    TAVRO_TRY(list, rows<Genre>("SELECT t.genre, COUNT(*), COUNT(DISTINCT t.group_artist || char(31) || COALESCE(t.album, '')) "
                                "FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE (" TAVRO_VISIBLE_TO_USER
                                ") AND t.genre IS NOT NULL AND t.genre != '' GROUP BY t.genre",
                                user, [](const sql::Statement& s) -> Result<Genre> {
                                  TAVRO_TRY(name, s.text(0));
                                  TAVRO_TRY(tracks, s.i64(1));
                                  TAVRO_TRY(albums, s.i64(2));
                                  return Genre{*name, *tracks, *albums};
                                }));
    // Names with the same folded key are ordered by their exact text, so the order doesn't depend
    // on how SQLite returned them.
    std::stable_sort(list->begin(), list->end(), [](const Genre& a, const Genre& b) {
      return std::make_pair(fold_key(a.name), a.name) < std::make_pair(fold_key(b.name), b.name);
    });
    return list;
  }

  Result<LibraryStats> stats(UserId user) {
    // The server is part of both distinct keys, so an album held locally and on a server counts
    // twice, in step with the album and artist lists.
    TAVRO_TRY(list, rows<LibraryStats>(
                        "SELECT COUNT(*), COUNT(DISTINCT t.group_artist || char(31) || COALESCE(t.album, '') || char(31) || "
                        "COALESCE(l.server, '')), COUNT(DISTINCT t.group_artist || char(31) || COALESCE(l.server, '')), "
                        "SUM(1 - t.playable), SUM(t.duration_ms) FROM tracks t JOIN libraries l ON l.id = t.library_id "
                        "WHERE " TAVRO_VISIBLE_TO_USER,
                        user, [](const sql::Statement& s) -> Result<LibraryStats> {
                          TAVRO_TRY(tracks, s.i64(0));
                          TAVRO_TRY(albums, s.i64(1));
                          TAVRO_TRY(artists, s.i64(2));
                          // With no tracks both SUMs are NULL and end up as 0.
                          TAVRO_TRY(unplayable, s.opt_i64(3));
                          TAVRO_TRY(duration, s.opt_i64(4));
                          return LibraryStats{*tracks, *albums, *artists, unplayable->value_or(0), duration->value_or(0)};
                        }));
    // An aggregate without GROUP BY gives one row even when no track matches, so front() has
    // something to return.
    return list->front();
  }

  // The statement's rows sorted stably by the whole library-order key.
  Result<std::vector<Track>> all_tracks(UserId user) {
    TAVRO_TRY(list, rows<Track>("SELECT " TAVRO_TRACK_COLUMNS " FROM tracks t JOIN libraries l ON l.id = t.library_id "
                                "WHERE " TAVRO_VISIBLE_TO_USER,
                                user, map_track));
    // A missing disc number counts as disc 1, a missing track number sorts after the numbered
    // ones, and a track without an album comes before named albums under the same sort key.
    auto key = [](const Track& t) {
      return std::make_tuple(t.sort_key, t.album ? fold_key(*t.album) : std::string(), t.disc_no.value_or(1),
                             t.track_no.value_or(0xFFFFFFFFu), fold_key(t.title));
    };
    std::stable_sort(list->begin(), list->end(), [&](const Track& a, const Track& b) { return key(a) < key(b); });
    return list;
  }

  Result<std::vector<std::int64_t>> search_ids(UserId user, std::string_view text) {
    // bm25 gives better matches smaller values, so ascending order puts the best first, and LIMIT
    // then keeps those.
    TAVRO_TRY(stmt, db_.prepare_uncached(
                        "SELECT t.id FROM tracks_fts f JOIN tracks t ON t.id = f.rowid JOIN libraries l ON l.id = "
                        "t.library_id WHERE (" TAVRO_VISIBLE_TO_USER ") AND tracks_fts MATCH ?2 ORDER BY bm25(tracks_fts) LIMIT ?3"));
    if (auto b = stmt->bind_all(user.value, match_text(text), static_cast<std::int64_t>(SEARCH_TRACKS)); !b) {
      return std::unexpected(b.error());
    }
    return sql::collect<std::int64_t>(*stmt, [](const sql::Statement& s) { return s.i64(0); });
  }

 private:
  // Binds the user to ?1 and nothing else, so a statement passed here has to work with any further
  // parameter left NULL.
  template <typename T, typename Reader>
  Result<std::vector<T>> rows(std::string_view sql, UserId user, Reader read) {
    TAVRO_TRY(stmt, db_.prepare_uncached(sql));
    if (auto b = stmt->bind(1, user.value); !b) return std::unexpected(b.error());
    return sql::collect<T>(*stmt, read);
  }

  LibraryDb& db_;
};

class QueryLists : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    exec_ok(db_, "INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user')");
  }

  // Builds a row without inserting it. The counter makes file name, title and added_at differ from
  // call to call: the first is f1.flac, "Song 1" with added_at 1.
  TrackRow track(std::int64_t library, std::string group, std::optional<std::string> album) {
    const std::string n = std::to_string(++files_);
    auto r = row(library, "f" + n + ".flac", "Song " + n, group, std::move(album));
    r.added_at = files_;
    return r;
  }

  // Every list of `user` as the statements give it, and as the queries do.
  void expect_lists_match(UserId user) {
    // Reference::search_ids takes a search text and is left out here, so search needs its own
    // comparison.
    Reference ref(db_);
    EXPECT_EQ(answer(albums(db_, user, std::nullopt)), answer(ref.albums(user)));
    EXPECT_EQ(answer(artists(db_, user)), answer(ref.artists(user)));
    EXPECT_EQ(answer(genres(db_, user)), answer(ref.genres(user)));
    EXPECT_EQ(answer(library_stats(db_, user)), answer(ref.stats(user)));
    EXPECT_EQ(answer(all_tracks(db_, user)), answer(ref.all_tracks(user)));
  }

  std::vector<std::string> artist_names(UserId user) {
    std::vector<std::string> out;
    // value() throws if the query failed, which ends the test instead of giving an empty list.
    const auto list = artists(db_, user).value();
    for (const auto& x : list) out.push_back(x.name);
    return out;
  }

  // GoogleTest makes a new fixture object for each test, so the numbering restarts at 1.
  int files_ = 0;
};

}  // namespace tavro_core::library::query::lists_fixture
