#include "library/query/search.h"

#include "library/query/browse_cache.h"
#include "library/query/query.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro_core::library::query {
namespace {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;

// Search reads the tracks it answers from the kept list of every track when
// the connection holds one, else in one statement for all of them: either
// way each must be what a read of that row by its id gives, and the rows and
// their order must not depend on which way they were read.
class SearchRows : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    library_ = insert_library(db_, "/m", 1);
    const char* genres[] = {"Rock", "Jazz", "Électro"};
    // Every column a track answers, each sometimes missing.
    insert_word_tracks(library_, 400, 4242, [&genres](tavro_test::TrackRow& r, Draws& d) {
      if (d.next(3) != 0) r.track_no = 1 + d.next(20);
      if (d.next(3) == 0) r.disc_no = 1 + d.next(3);
      if (d.next(2) == 0) r.year = 1960 + d.next(60);
      if (d.next(3) != 0) r.genre = genres[d.next(std::size(genres))];
      if (d.next(4) != 0) r.duration_ms = 1000 * (30 + d.next(400));
      if (d.next(6) == 0) r.artist_sort = "Sorted " + std::to_string(d.next(50));
      r.playable = d.next(9) != 0;
      r.format = d.next(2) == 0 ? "flac" : "mp3";
      r.size = 1000 + d.next(100000);
    });
    // Rows that rank the same, more of them than a search shows.
    for (int i = 0; i < 150; ++i) {
      insert_track(db_, row(library_, "gold" + std::to_string(i) + ".flac", "Gold", "Gold", std::string("Gold")));
    }
  }

  static std::string describe(const Track& t) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", t.id, t.path.string(), t.rel_path,
                       t.title, t.artist.value_or("-"), t.album.value_or("-"), t.group_artist,
                       t.track_no ? std::to_string(*t.track_no) : "-", t.disc_no ? std::to_string(*t.disc_no) : "-",
                       t.year ? std::to_string(*t.year) : "-", t.duration_ms ? std::to_string(*t.duration_ms) : "-",
                       t.playable, t.sort_key, t.library_id, t.format, t.size, t.genre.value_or("-"));
  }

  static std::vector<std::string> described(const std::vector<Track>& tracks) {
    std::vector<std::string> out;
    for (const auto& t : tracks) out.push_back(describe(t));
    return out;
  }

  // The tracks of `found` as reads of each row by its id give them.
  static std::vector<std::string> by_id(LibraryDb& db, const std::vector<Track>& found) {
    std::vector<std::string> out;
    for (const auto& t : found) {
      auto one = track_by_id(db, UserId::LOCAL, t.id);
      EXPECT_TRUE(one.has_value() && one->has_value()) << t.id;
      out.push_back(one && *one ? describe(**one) : "none");
    }
    return out;
  }

  static bool list_kept(LibraryDb& db) {
    auto lists = cache::Lists::of(db, UserId::LOCAL);
    return lists && (*lists)->track_list.has_value();
  }

  // The tracks every query of the table answers, each checked against the
  // read of its row by id.
  std::vector<std::vector<std::string>> answers(LibraryDb& db) {
    std::vector<std::vector<std::string>> out;
    const char* queries[] = {"g", "gr", "gra", "gold", "gold g", "e", "été", "ete", "ß", "strasse", "stra",
                             "ø", "o", "ærø", "aero", "ka lo", "dra mu", "zeta", "zz", "sorted", "hidden", "second"};
    for (const char* q : queries) {
      SCOPED_TRACE(q);
      const auto found = search(db, UserId::LOCAL, q);
      EXPECT_TRUE(found.has_value()) << to_string(found.error());
      if (!found) return out;
      out.push_back(described(found->tracks));
      EXPECT_EQ(out.back(), by_id(db, found->tracks));
      out.back().push_back(fmt::format("{} artists, {} albums", found->artists.size(), found->albums.size()));
    }
    return out;
  }

  // The answers read row by row, then from the list of every track, read or
  // patched: the same.
  void expect_same_with_the_list(const char* when) {
    SCOPED_TRACE(when);
    ASSERT_FALSE(list_kept(db_));
    const auto by_statement = answers(db_);
    const auto list = all_tracks(db_, UserId::LOCAL);
    ASSERT_TRUE(list.has_value()) << to_string(list.error());
    ASSERT_TRUE(list_kept(db_));
    EXPECT_EQ(answers(db_), by_statement);
  }

  std::int64_t library_ = 0;
};

TEST_F(SearchRows, FromTheKeptListAsReadByIdThroughAnotherConnectionsWrites) {
  expect_same_with_the_list("first read");

  auto other = open_db(tmp_ / "library.db");
  ASSERT_TRUE(other.has_value());
  auto& writer = other->db;
  // A shown row retitled and its columns changed, rows gone, a new match.
  exec_ok(writer, "UPDATE tracks SET title = 'Gold Zeta', genre = NULL, year = 2001 WHERE rel_path = 'gold5.flac'");
  exec_ok(writer, "DELETE FROM tracks WHERE rel_path IN ('gold0.flac', 'f3.flac')");
  insert_track(writer, row(library_, "zeta.flac", "Zeta Gold", "Zed", std::string("Gold")));
  // The list of the state before goes unused: the other's writes show.
  std::vector<std::string> zeta;
  const auto zeta_found = search(db_, UserId::LOCAL, "zeta").value();
  for (const auto& t : zeta_found.tracks) zeta.push_back(t.title);
  std::sort(zeta.begin(), zeta.end());
  EXPECT_EQ(zeta, (std::vector<std::string>{"Gold Zeta", "Zeta Gold"}));
  expect_same_with_the_list("after writes by another connection (patched)");

  // Inside a write of this connection nothing kept is used.
  auto txn = db_.begin_write();
  ASSERT_TRUE(txn.has_value());
  exec_ok(db_, "UPDATE tracks SET title = 'Gone Away' WHERE rel_path = 'gold7.flac'");
  const auto inside = search(db_, UserId::LOCAL, "gone").value();
  ASSERT_EQ(inside.tracks.size(), 1u);
  EXPECT_EQ(describe(inside.tracks[0]), by_id(db_, inside.tracks)[0]);
  ASSERT_TRUE(txn->rollback().has_value());
  EXPECT_TRUE(search(db_, UserId::LOCAL, "gone").value().tracks.empty());
}

TEST_F(SearchRows, AScopeOrAHiddenLibraryLeavesOutItsRows) {
  exec_ok(db_, "INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user')");
  const auto hidden = insert_library(db_, "/h", 2);
  const auto second = insert_library(db_, "/s", 1);
  insert_track(db_, row(hidden, "g.flac", "Gold Hidden", "Gold", std::string("Gold")));
  insert_track(db_, row(second, "g.flac", "Gold Second", "Gold", std::string("Gold")));
  expect_same_with_the_list("a hidden library");
  const auto titles = [this](const char* q) {
    std::vector<std::string> out;
    const auto found = search(db_, UserId::LOCAL, q).value();
    for (const auto& t : found.tracks) out.push_back(t.title);
    return out;
  };
  EXPECT_EQ(titles("hidden"), std::vector<std::string>{});
  EXPECT_EQ(titles("second"), std::vector<std::string>{"Gold Second"});
  scope_to(library_);
  expect_same_with_the_list("a scope");
  EXPECT_EQ(titles("second"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavro_core::library::query
