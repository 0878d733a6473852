// Relinking lives in stars.cpp; its member is declared in db.h.
#include "library/users/stars.h"

#include "support/library_fixture.h"

#include <gtest/gtest.h>

namespace tavro_core::library {
namespace {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;
using tavro_test::TrackRow;

// Each test stars a file, changes the tracks underneath, and checks which stars relinking moves to
// a new path. The star keeps its own copy of the file's details, which is what remains to match on
// once the old path is gone.
class Relink : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    exec_ok(db_, "INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user')");
    lib_ = insert_library(db_, "/m", 1);
  }

  // Every song has the same title, size and duration, so two of them differ just in path and
  // artist unless a test changes more. With no artist the group still gets a name, while the
  // artist itself stays null.
  TrackRow song(const std::string& rel, std::optional<std::string> artist = std::string("Band")) {
    auto r = row(lib_, rel, "Song", artist.value_or("Unknown artist"));
    r.artist = std::move(artist);
    r.size = 4242;
    r.duration_ms = 180000;
    return r;
  }

  // Stars the track at `rel` for `user` the way starring does, with what
  // recognises the file.
  void star(const std::string& rel, std::int64_t user = 1) {
    // The track is picked by relative path alone, so a test must not have the same path in two
    // libraries when it stars. The fixed time 9 lets a test see that a moved star keeps its
    // original time.
    auto stmt = db_.prepare_uncached(
        "INSERT INTO favorites (user_id, kind, name, sub, starred_at, size, title, artist, duration_ms) "
        "SELECT ?1, 'track', l.key, t.rel_path, 9, t.size, t.title, t.artist, t.duration_ms "
        "FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE t.rel_path = ?2");
    ASSERT_TRUE(stmt && stmt->bind_all(user, rel) && stmt->run());
  }

  // Changes the track alone and leaves the star on the old path, which is the state relinking has
  // to repair.
  void move(const std::string& from, const std::string& to) {
    exec_ok(db_, "UPDATE tracks SET rel_path = '" + to + "' WHERE rel_path = '" + from + "'");
  }

  std::uint64_t relink() {
    auto moved = db_.relink_moved_favorites();
    EXPECT_TRUE(moved.has_value()) << to_string(moved.error());
    // No test expects 99, so a failed call can't pass for a count of moved stars.
    return moved.value_or(99);
  }

  std::vector<std::string> starred_paths(std::int64_t user = 1) {
    auto stmt = db_.prepare_uncached("SELECT sub FROM favorites WHERE user_id = ?1 ORDER BY id");
    EXPECT_TRUE(stmt && stmt->bind(1, user));
    std::vector<std::string> out;
    while (stmt->step().value_or(false)) out.push_back(stmt->text(0).value());
    return out;
  }

  std::int64_t lib_ = 0;
};

TEST_F(Relink, AStarFollowsItsRenamedFile) {
  insert_track(db_, song("a/song.flac"));
  star("a/song.flac");
  EXPECT_EQ(relink(), 0u);  // nothing moved yet
  move("a/song.flac", "b/renamed.flac");
  EXPECT_EQ(relink(), 1u);
  EXPECT_EQ(starred_paths(), std::vector<std::string>{"b/renamed.flac"});
  // The comparison yields 1 only when all three details survived, so the star was moved with its
  // time and not made anew.
  EXPECT_EQ(scalar("SELECT starred_at = 9 AND size = 4242 AND title = 'Song' FROM favorites"), 1);
  EXPECT_EQ(relink(), 0u);
}

TEST_F(Relink, AMovedMusicFolderTakesItsStarsAlong) {
  insert_track(db_, song("one.flac"));
  auto other = song("two.flac");
  // With equal size, duration and artist, the title is what gives each star a single match; two
  // equal songs would leave both stars where they are.
  other.title = "Other";
  insert_track(db_, other);
  star("one.flac");
  star("two.flac");
  const auto moved = insert_library(db_, "/new/m", 1);
  // The tracks change library before the old one is deleted, so the deletion finds none of them
  // still in it.
  exec_ok(db_, "UPDATE tracks SET library_id = " + std::to_string(moved));
  exec_ok(db_, "DELETE FROM libraries WHERE id = " + std::to_string(lib_));
  EXPECT_EQ(relink(), 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE name = '/new/m'"), 2);
}

// A star moves only if exactly one unstarred track matches it, and a missing artist is a value of
// its own. In the third case "c1.flac" has an artist and is ruled out, leaving "c2.flac" as the
// one match, so one star moves.
TEST_F(Relink, OnlyOneUnstarredMatchWithEqualDetails) {
  struct Case {
    std::string name;
    std::optional<std::string> starred_artist;                     // of the starred file
    std::vector<std::pair<std::string, std::optional<std::string>>> copies;  // (rel, artist) after the move
    bool star_first_copy = false;
    std::uint64_t moved = 0;
  };
  const std::vector<Case> cases{
      {"two copies", std::string("Band"), {{"c1.flac", "Band"}, {"c2.flac", "Band"}}, false, 0},
      {"its only match is already starred", std::string("Band"), {{"c1.flac", "Band"}}, true, 0},
      {"no artist matches only no artist", std::nullopt, {{"c1.flac", "Band"}, {"c2.flac", std::nullopt}}, false, 1},
      {"an artist never matches an untagged copy", std::string("Band"), {{"c1.flac", std::nullopt}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so a star left from the case before would add to the next
    // count.
    exec_ok(db_, "DELETE FROM favorites; DELETE FROM tracks");
    insert_track(db_, song("orig.flac", c.starred_artist));
    star("orig.flac");
    // The star outlives its track and now names a path that no track has; the copies below are its
    // candidates.
    exec_ok(db_, "DELETE FROM tracks");
    for (const auto& [rel, artist] : c.copies) insert_track(db_, song(rel, artist));
    if (c.star_first_copy) star(c.copies.front().first);
    EXPECT_EQ(relink(), c.moved);
  }
}

TEST_F(Relink, StarsWithoutSizeStayAndEveryUserFollowsWhatTheyCanSee) {
  exec_ok(db_, "DELETE FROM libraries");
  lib_ = insert_library(db_, "/m", std::nullopt);  // shared
  exec_ok(db_, "INSERT INTO user_library_access VALUES (1, " + std::to_string(lib_) + "), (2, " +
                   std::to_string(lib_) + ")");
  insert_track(db_, song("shared.flac"));
  star("shared.flac", 1);
  star("shared.flac", 2);
  // This star has no size and names a file that isn't indexed. Its title equals the moved song's,
  // but that isn't enough to match, so it must stay.
  exec_ok(db_, "INSERT INTO favorites (user_id, kind, name, sub, starred_at, title) "
               "VALUES (1, 'track', '/m', 'restored.flac', 1, 'Song')");
  move("shared.flac", "moved.flac");
  // One star for each of the two users; the star without a size isn't counted.
  EXPECT_EQ(relink(), 2u);
  EXPECT_EQ(starred_paths(1), (std::vector<std::string>{"moved.flac", "restored.flac"}));
  EXPECT_EQ(starred_paths(2), std::vector<std::string>{"moved.flac"});

  // A user who cannot see the library where the file went keeps the old star.
  exec_ok(db_, "DELETE FROM user_library_access WHERE user_id = 2");
  move("moved.flac", "again.flac");
  // Only user 1 still has a grant, so just that star follows to "again.flac".
  EXPECT_EQ(relink(), 1u);
  EXPECT_EQ(starred_paths(2), std::vector<std::string>{"moved.flac"});
}

}  // namespace
}  // namespace tavro_core::library
