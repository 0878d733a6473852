/*
 * Checks the library queries against small hand-written libraries, with each expected order, count
 * or name spelled out as a literal. Apart from the sort key table, which needs no database, every
 * test starts from a fresh temporary one holding a second user and one local library. A test
 * builds tracks with row(), adjusts single fields, stores them with insert_track() and then
 * queries. Tracks belong to that local library unless library_id is changed before the insert, so
 * who sees a track is decided at that point.
 */
#include "library/query/query.h"

#include "support/library_rows.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tavro_core::library::query {
namespace {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;
using tavro_test::TrackRow;

// The key is the sort name when one is given, else the name without its leading article, folded to
// lower case without accents. Stripping stops before nothing is left: "The" stays "the" and "!!!"
// stays whole, while "...And You" loses its dots. Just one article goes, so "THE the" gives "the".
TEST(SortKey, Rules) {
  struct Case {
    const char* name;
    std::optional<std::string> sort_name;
    const char* expected;
  };
  const Case cases[] = {
      {"The Lanterns", std::nullopt, "lanterns"},
      {"Whoever", std::string("Lanterns, The"), "lanterns, the"},
      {"The Lanterns", std::string("   "), "lanterns"},  // a blank sort name counts as none
      {"THE the", std::nullopt, "the"},
      {"  the Owls", std::nullopt, "owls"},
      {"The", std::nullopt, "the"},
      {"Theatre", std::nullopt, "theatre"},
      {"The Who", std::string("The Who"), "the who"},  // the article rule is for names only
      {"!!!", std::nullopt, "!!!"},
      {"...And You", std::nullopt, "and you"},
      {"Édith", std::nullopt, "edith"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sort_key(c.name, c.sort_name), c.expected);
  }
}

class Queries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db(tmp_ / "library.db");
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(opened->db);
    // Libraries owned by 1 belong to the user the tests pass as UserId::LOCAL; this second user
    // exists so that ownership and grants can differ between two people.
    exec_ok(db_, "INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user')");
    local_ = insert_library(db_, "/m/local", 1);
  }

  // The group becomes both the artist and the group artist, so by default a track is its artist's
  // own; a guest appearance is made by changing artist afterwards. The artist is copied before the
  // group is moved from, and swapping those two lines would leave it with a moved-from string.
  TrackRow row(std::string rel, std::string title, std::string group, std::optional<std::string> album) {
    TrackRow r;
    r.library_id = local_;
    r.rel_path = std::move(rel);
    r.title = std::move(title);
    r.artist = group;
    r.group_artist = std::move(group);
    r.album = std::move(album);
    return r;
  }

  // Declared before db_ and so destroyed after it: the connection closes while its directory still
  // exists.
  tavro_test::TempDir tmp_;
  LibraryDb db_;
  std::int64_t local_ = 0;
};

TEST_F(Queries, VisibilityByOwnerGrantAndScope) {
  const auto anns = insert_library(db_, "/m/ann", 2);
  const auto shared = insert_library(db_, "/m/shared", std::nullopt);
  insert_track(db_, row("a.flac", "Mine", "A", "X"));
  auto r = row("b.flac", "Anns", "B", "Y");
  r.library_id = anns;
  insert_track(db_, r);
  r = row("c.flac", "Shared", "C", "Z");
  r.library_id = shared;
  insert_track(db_, r);

  // Sorts the titles, so these checks depend on which tracks are visible and not on the library
  // order.
  auto titles = [&](UserId u) {
    std::vector<std::string> out;
    // Taken by value into a named variable because the list that tracks() is called on is a
    // temporary, gone at the end of this statement.
    const auto list = all_tracks(db_, u).value().tracks();
    for (auto& t : list) out.push_back(t.title);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(titles(UserId::LOCAL), (std::vector<std::string>{"Mine"}));  // admin sees no shared library ungranted
  EXPECT_EQ(titles(UserId{2}), (std::vector<std::string>{"Anns"}));
  exec_ok(db_, "INSERT INTO user_library_access VALUES (2, " + std::to_string(shared) + ")");
  EXPECT_EQ(titles(UserId{2}), (std::vector<std::string>{"Anns", "Shared"}));
  // A scope row narrows what the user may see and grants nothing: of "Anns" and "Shared" just the
  // scoped library's track remains, and the statistics below count under the same scope.
  exec_ok(db_, "INSERT INTO temp.lib_scope VALUES (" + std::to_string(shared) + ")");
  EXPECT_EQ(titles(UserId{2}), (std::vector<std::string>{"Shared"}));
  EXPECT_EQ(library_stats(db_, UserId{2})->tracks, 1);
}

// The server is part of an album's identity in the album list, so "Blue" by "Band" appears once
// without a server and once for "home". The genre's album count leaves the server out: two tracks,
// one album.
TEST_F(Queries, MirrorMakesASecondAlbumButNotASecondGenreAlbum) {
  const auto mirror = insert_library(db_, "srv:home", 1, std::string("home"));
  auto a = row("a.flac", "One", "Band", "Blue");
  a.genre = "Rock";
  insert_track(db_, a);
  auto b = row("b.flac", "Two", "Band", "Blue");
  b.genre = "Rock";
  b.library_id = mirror;
  insert_track(db_, b);

  auto list = albums_sorted_by_name(db_, UserId::LOCAL).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].server, std::nullopt);  // absent server first
  EXPECT_EQ(list[1].server, "home");
  EXPECT_EQ(list[0].first_file, std::filesystem::path("/m/local/a.flac"));
  auto g = genres(db_, UserId::LOCAL).value();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].tracks, 2);
  EXPECT_EQ(g[0].albums, 1);
  EXPECT_EQ(library_stats(db_, UserId::LOCAL).value(), (LibraryStats{2, 2, 2, 0, 0}));
  // Both tracks come together in the album.
  EXPECT_EQ(album_tracks(db_, UserId::LOCAL, "Band", std::string("Blue"))->size(), 2u);
}

// Passing no album asks for the artist's tracks without one, not for all their tracks, so "Titled"
// must stay out of the result.
TEST_F(Queries, AlbumOrderOfUntitledTracks) {
  auto t = [&](const char* rel, const char* title, std::optional<int> disc, std::optional<int> no) {
    auto r = row(rel, title, "Solo", std::nullopt);
    if (disc) r.disc_no = *disc;
    if (no) r.track_no = *no;
    insert_track(db_, r);
  };
  t("1.flac", "Zed", std::nullopt, std::nullopt);
  t("2.flac", "Beta", 1, 2);
  t("3.flac", "Alpha", 2, 1);
  t("4.flac", "alpha", std::nullopt, 1);
  t("5.flac", "Apple", std::nullopt, std::nullopt);
  insert_track(db_, row("6.flac", "Titled", "Solo", "An Album"));

  std::vector<std::string> titles;
  const auto list = album_tracks(db_, UserId::LOCAL, "Solo", std::nullopt).value();
  for (auto& tr : list) titles.push_back(tr.title);
  // A missing disc counts as disc 1, and a missing track number sorts after the numbered ones.
  // Disc 1 thus gives "alpha" (1), "Beta" (2), then "Apple" and "Zed" by title; "Alpha" is last
  // because it is on disc 2, although its number is 1.
  EXPECT_EQ(titles, (std::vector<std::string>{"alpha", "Beta", "Apple", "Zed", "Alpha"}));
}

TEST_F(Queries, GuestAppearanceComesAfterOwnAlbums) {
  auto own = row("o.flac", "Own", "Ann", "Own Album");
  own.year = 2001;
  insert_track(db_, own);
  auto older = row("p.flac", "Old", "Ann", "Early");
  older.year = 1990;
  insert_track(db_, older);
  auto guest = row("g.flac", "Guest", "Various Artists", "Compilation");
  guest.artist = "Ann";
  // The oldest year of the three, so an order by year alone would put the compilation first; it
  // must still follow Ann's own albums, which run 1990, 2001.
  guest.year = 1980;
  insert_track(db_, guest);
  insert_track(db_, row("h.flac", "Other", "Various Artists", "Compilation"));
  insert_track(db_, row("x.flac", "Unrelated", "Bob", "Bobs"));

  std::vector<std::string> titles;
  const auto list = artist_albums(db_, UserId::LOCAL, "Ann").value();
  for (auto& a : list) titles.push_back(*a.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Early", "Own Album", "Compilation"}));
}

// Newest first, with ties broken by name: "Za" and "Ab" share 50, and "Za" is inserted first so
// that insertion order would give the wrong answer. Artist and title agree on the tie, so the test
// doesn't tell which of them decides it.
TEST_F(Queries, NewestAlbums) {
  auto a = row("a.flac", "A", "Zulu", "Za");
  a.added_at = 50;
  insert_track(db_, a);
  auto b = row("b.flac", "B", "Alpha", "Ab");
  b.added_at = 50;
  insert_track(db_, b);
  auto c = row("c.flac", "C", "Mike", "Mc");
  c.added_at = 90;
  insert_track(db_, c);
  auto list = newest_albums(db_, UserId::LOCAL, 10).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(*list[0].title, "Mc");
  EXPECT_EQ(*list[1].title, "Ab");
  EXPECT_EQ(*list[2].title, "Za");
  EXPECT_EQ(newest_albums(db_, UserId::LOCAL, 1)->size(), 1u);
}

TEST_F(Queries, SingleTrackLookups) {
  const auto anns = insert_library(db_, "/m/ann", 2);
  auto theirs = row("t.flac", "Theirs", "B", std::nullopt);
  theirs.library_id = anns;
  const auto their_id = insert_track(db_, theirs);
  const auto mine = insert_track(db_, row("sub/m.flac", "Mine", "A", std::nullopt));

  // Another user's track is answered like one that doesn't exist: the call succeeds and holds no
  // track, rather than returning an error.
  EXPECT_EQ(track_by_id(db_, UserId::LOCAL, their_id).value(), std::nullopt);
  auto found = track_by_id(db_, UserId::LOCAL, mine).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, std::filesystem::path("/m/local/sub/m.flac"));
  EXPECT_EQ(found->rel_path, "sub/m.flac");

  EXPECT_EQ(track_by_path(db_, UserId::LOCAL, "/m/local/sub/none.flac").value(), std::nullopt);
  EXPECT_EQ(track_by_path(db_, UserId::LOCAL, "/m/ann/t.flac").value(), std::nullopt);
  // A scope that hides the library does not hide the file from a lookup by path.
  exec_ok(db_, "INSERT INTO temp.lib_scope VALUES (" + std::to_string(anns) + ")");
  auto by_path = track_by_path(db_, UserId::LOCAL, "/m/local/sub/m.flac").value();
  ASSERT_TRUE(by_path.has_value());
  EXPECT_EQ(by_path->id, mine);
}

TEST_F(Queries, EmptyIndexAndStrictColumns) {
  EXPECT_EQ(library_stats(db_, UserId::LOCAL).value(), LibraryStats{});
  EXPECT_TRUE(all_tracks(db_, UserId::LOCAL)->empty());
  auto r = row("y.flac", "Y", "A", std::nullopt);
  // Years go up to 65535, so 70000 can't be read. The one bad row fails the whole list, even
  // though the second track is fine; it is not dropped silently.
  r.year = 70000;
  insert_track(db_, r);
  insert_track(db_, row("z.flac", "Z", "A", std::nullopt));
  auto list = all_tracks(db_, UserId::LOCAL);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind, DbErrorKind::Sqlite);
}

TEST_F(Queries, LibraryOrderAndArtists) {
  auto t = [&](const char* rel, const char* title, const char* group, const char* album, int no) {
    auto r = row(rel, title, group, std::string(album));
    r.track_no = no;
    insert_track(db_, r);
  };
  t("1.flac", "Two", "The Bees", "Hive", 2);
  t("2.flac", "One", "The Bees", "Hive", 1);
  t("3.flac", "Song", "Ants", "Hill", 1);
  t("4.flac", "Other", "Ants", "Anthem", 1);
  std::vector<std::string> titles;
  const auto tracks = all_tracks(db_, UserId::LOCAL).value().tracks();
  for (auto& tr : tracks) titles.push_back(tr.title);
  // Artist first, then album, then track number: "Anthem" comes before "Hill" for Ants, and "One"
  // precedes "Two" although it was inserted later.
  EXPECT_EQ(titles, (std::vector<std::string>{"Other", "Song", "One", "Two"}));

  auto list = artists(db_, UserId::LOCAL).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Ants");
  EXPECT_EQ(list[0].albums, 2);
  EXPECT_EQ(list[1].name, "The Bees");
  // "Ants" would sort before "The Bees" with or without the article, so the order above can't show
  // that the article is dropped; this check does.
  EXPECT_EQ(list[1].sort_key, "bees");
}

}  // namespace
}  // namespace tavro_core::library::query
