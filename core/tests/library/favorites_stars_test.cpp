/*
 * Exercises stars on tracks, albums and artists: setting and clearing them, looking them up,
 * listing them and matching them to the index. The fixture has a local library at /m and a mirror
 * of the server "home", each with one song. Starring a server item also queues an action in
 * remote_outbox, while local items queue nothing. A track star is stored as a library root plus a
 * relative path, so several rows can name one file, and the lookups have to treat those rows as
 * one. Narrowing the library scope changes which tracks can be starred and what is resolved.
 */
#include "library/users/stars.h"

#include "library/db/ids.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

namespace tavro_core::library {
namespace {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;

class Stars : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    lib_ = insert_library(db_, "/m", 1);
    auto r = row(lib_, "x/song.flac", "Song", "Band", std::string("Record"));
    r.duration_ms = 200000;
    r.size = 4242;
    song_ = insert_track(db_, r);
    mirror_ = insert_library(db_, "/cache/home", 1, std::string("home"));
    remote_ = insert_track(db_, row(mirror_, "r.flac", "Remote", "Far"));
    // Gives the mirrored song its id on the server. Queued track actions carry this id as their
    // target, not the path.
    exec_ok(db_, "INSERT INTO remote_tracks (track_id, remote_id) VALUES (" + std::to_string(remote_) + ", 'so-9')");
  }

  // (action, target) of the queued actions for "home", in order.
  std::vector<std::pair<std::string, std::string>> outbox() {
    auto stmt = db_.prepare_uncached("SELECT action, target FROM remote_outbox WHERE server = 'home' ORDER BY id");
    std::vector<std::pair<std::string, std::string>> out;
    while (stmt->step().value_or(false)) out.emplace_back(stmt->text(0).value(), stmt->text(1).value());
    // A failing step ends the loop just as the last row does, so a query error shows up as a list
    // that is too short.
    return out;
  }

  // False without a test failure means the call worked but the item could not be starred, as for a
  // path that is not indexed. An error is reported here and also comes back as false.
  bool star(const StarredItem& item, bool on = true) {
    auto done = db_.set_starred(UserId::LOCAL, item, on);
    EXPECT_TRUE(done.has_value()) << to_string(done.error());
    return done.value_or(false);
  }

  std::int64_t lib_ = 0, song_ = 0, mirror_ = 0, remote_ = 0;
};

using Outbox = std::vector<std::pair<std::string, std::string>>;

TEST_F(Stars, ServerItemsQueueEveryCallAndKeepTheFirstStarTime) {
  const auto artist = StarredItem::artist(std::string("home"), "Far");
  EXPECT_TRUE(star(artist));
  // Moves the star time to a value the clock cannot give, so that a second star overwriting it
  // would be seen.
  exec_ok(db_, "UPDATE favorites SET starred_at = 7");
  // The row already exists, yet the call still returns true and queues a second action.
  EXPECT_TRUE(star(artist));
  EXPECT_EQ(scalar("SELECT starred_at FROM favorites WHERE kind = 'artist'"), 7);

  // Unstarring what is not starred still queues.
  const auto album = StarredItem::album(std::string("home"), "Far", std::string("LP"));
  EXPECT_TRUE(star(album, false));
  EXPECT_TRUE(star(StarredItem::track("/cache/home/r.flac")));
  EXPECT_TRUE(star(StarredItem::track("/cache/home/r.flac"), false));
  // Artist and album targets are ids derived from their names, while track targets are the
  // server's own id. The repeated star of Far appears twice because the queue does not merge equal
  // actions.
  EXPECT_EQ(outbox(), (Outbox{{"star", ids::artist_id("Far")},
                              {"star", ids::artist_id("Far")},
                              {"unstar", ids::album_id("Far", std::string_view("LP"))},
                              {"star", "so-9"},
                              {"unstar", "so-9"}}));

  // The user's own music queues nothing.
  EXPECT_TRUE(star(StarredItem::artist(std::nullopt, "Band")));
  EXPECT_TRUE(star(StarredItem::track("/m/x/song.flac")));
  // Counted over all servers, so a local star queued under any server name would raise it above
  // the five entries already there.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox"), 5);
}

TEST_F(Stars, TrackStarsNeedAnIndexedFileInScope) {
  std::filesystem::create_directories(tmp_ / "unscanned");
  insert_library(db_, (tmp_ / "unscanned").string(), 1);
  // One path lies outside all libraries, one lies in a library folder but has no index row, and
  // one goes on past a song's file name. Being under a library root is therefore not enough.
  for (const std::string& path :
       std::vector<std::string>{"/elsewhere/song.flac", (tmp_ / "unscanned/new.flac").string(), "/m/x/song.flac/no"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(star(StarredItem::track(path)));
  }
  // The song is indexed, but its library is now out of scope, so it cannot be starred.
  scope_to(mirror_);
  EXPECT_FALSE(star(StarredItem::track("/m/x/song.flac")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox"), 0);

  // An empty lib_scope table means no narrowing, so the same song can be found again.
  exec_ok(db_, "DELETE FROM temp.lib_scope");
  // The outer result carries a database error and the inner one says whether the file was found.
  // The path is split at the library root, and size, title, artist and duration are copied from
  // the index row, so the star can still be described once the file has left the index.
  auto row = db_.star_track_file(UserId::LOCAL, "/m/x/song.flac");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->name, "/m");
  EXPECT_EQ((*row)->sub, "x/song.flac");
  EXPECT_EQ((*row)->size, 4242);
  EXPECT_EQ((*row)->title, "Song");
  EXPECT_EQ((*row)->artist, "Band");
  EXPECT_EQ((*row)->duration_ms, 200000);
  EXPECT_EQ((*row)->server, std::nullopt);
}

TEST_F(Stars, NestedLibrariesAndOneUnstarForEveryKey) {
  // With /m/x inside /m the song has two index rows, /m with x/song.flac and /m/x with song.flac,
  // and either pair could serve as the key of its star.
  const auto inner = insert_library(db_, "/m/x", 1);
  insert_track(db_, row(inner, "song.flac", "Song", "Band"));
  // Through the first library (by id) that has a row for it.
  EXPECT_TRUE(star(StarredItem::track("/m/x/song.flac")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE name = '/m' AND sub = 'x/song.flac'"), 1);
  // set_starred would pick the outer library again, so the star under the inner key is inserted
  // directly.
  Favorite second;
  second.kind = FavoriteKind::Track;
  second.name = "/m/x";
  second.sub = "song.flac";
  EXPECT_EQ(db_.insert_favorite(UserId::LOCAL, second), true);
  // False means that a row with this key is already there. It is not an error.
  EXPECT_EQ(db_.insert_favorite(UserId::LOCAL, second), false);

  auto sets = db_.starred_sets(UserId::LOCAL);
  ASSERT_TRUE(sets.has_value());
  EXPECT_EQ(sets->tracks.size(), 1u);  // both rows name the same file
  // Doubled and trailing slashes do not change which file a path names. The check after the loop
  // shows that letter case does.
  for (const char* asked : {"/m/x/song.flac", "/m//x/song.flac", "/m/x/song.flac/"}) {
    SCOPED_TRACE(asked);
    EXPECT_TRUE(favorites::is_starred(*sets, StarredItem::track(asked)));
  }
  EXPECT_FALSE(favorites::is_starred(*sets, StarredItem::track("/m/X/song.flac")));

  // One unstar has to remove the rows under both keys, even when asked with an odd spelling. A row
  // left behind would keep the file starred.
  EXPECT_TRUE(star(StarredItem::track("/m//x/song.flac"), false));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites"), 0);
}

TEST_F(Stars, AlbumsWithoutTitleAndItemEquality) {
  const auto untitled = StarredItem::album(std::nullopt, "Band", std::nullopt);
  EXPECT_TRUE(star(untitled));
  // A missing album title is stored as NULL.
  EXPECT_EQ(scalar("SELECT sub IS NULL FROM favorites"), 1);
  auto sets = db_.starred_sets(UserId::LOCAL);
  ASSERT_TRUE(sets.has_value());
  EXPECT_TRUE(favorites::is_starred(*sets, untitled));
  EXPECT_FALSE(favorites::is_starred(*sets, StarredItem::album(std::nullopt, "Band", std::string(""))));
  // Server and kind belong to an item's identity: the same name on a server, or as an artist, is a
  // different star.
  EXPECT_FALSE(favorites::is_starred(*sets, StarredItem::album(std::string("home"), "Band", std::nullopt)));
  EXPECT_FALSE(favorites::is_starred(*sets, StarredItem::artist(std::nullopt, "Band")));
  EXPECT_TRUE(star(untitled, false));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites"), 0);
}

TEST_F(Stars, ListingTimesAndResolving) {
  // Times come in pairs so that ties are tested, and the rows mix items the index knows with ones
  // it does not. The four tracks also differ in how much of title and artist they recorded, which
  // decides their labels below.
  exec_ok(db_,
          "INSERT INTO favorites (id, user_id, kind, name, sub, starred_at, size, title, artist, server) VALUES "
          "(1, 1, 'track', '/m', 'x/song.flac', 50, 4242, 'Song', 'Band', NULL),"
          "(2, 1, 'track', '/gone', 'a.flac', 50, 1, 'Lost', 'Them', NULL),"
          "(3, 1, 'track', '/gone', 'b.flac', 40, 1, 'Alone', NULL, NULL),"
          "(4, 1, 'track', '/gone', 'c.flac', 40, NULL, NULL, NULL, NULL),"
          "(5, 1, 'album', 'Band', 'Record', 30, NULL, NULL, NULL, NULL),"
          "(6, 1, 'album', 'Band', NULL, 30, NULL, NULL, NULL, NULL),"
          "(7, 1, 'artist', 'Band', NULL, 20, NULL, NULL, NULL, NULL),"
          "(8, 1, 'artist', 'Far', NULL, 10, NULL, NULL, NULL, 'home'),"
          "(9, 1, 'artist', 'Nobody', NULL, 10, NULL, NULL, NULL, NULL)");
  auto listed = db_.favorites_of_user(UserId::LOCAL);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> order;
  // Shows sub where there is one and the name otherwise, so the album without a title appears as
  // "Band". By row id the expected order is 2, 1, 4, 3, 6, 5, 7, 9, 8.
  for (const auto& f : *listed) order.push_back(f.sub.value_or(f.name));
  // Same second: the later row first.
  EXPECT_EQ(order, (std::vector<std::string>{"a.flac", "x/song.flac", "c.flac", "b.flac", "Band", "Record", "Band",
                                             "Nobody", "Far"}));

  auto times = db_.starred_track_files(UserId::LOCAL);
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->at.at(StarredItem::track("/m/x/song.flac")), 50);
  // The map holds artists and albums too, not only track files, each under its full item with the
  // server included.
  EXPECT_EQ(times->at.at(StarredItem::artist(std::string("home"), "Far")), 10);

  // Stars that match the index come back as full tracks, albums and artists. The others go to
  // missing, in listing order.
  auto lists = db_.resolve_starred(UserId::LOCAL);
  ASSERT_TRUE(lists.has_value()) << to_string(lists.error());
  ASSERT_EQ(lists->tracks.size(), 1u);
  EXPECT_EQ(lists->tracks[0].id, song_);
  ASSERT_EQ(lists->albums.size(), 1u);
  EXPECT_EQ(lists->albums[0].title, "Record");
  ASSERT_EQ(lists->artists.size(), 2u);
  EXPECT_EQ(lists->artists[0].name, "Band");
  EXPECT_EQ(lists->artists[1].name, "Far");
  std::vector<std::string> labels;
  for (const auto& m : lists->missing) labels.push_back(m.label);
  // A track's label is "artist - title", or the title alone without an artist, or the file name
  // when no title was recorded.
  EXPECT_EQ(labels, (std::vector<std::string>{"Them - Lost", "c.flac", "Alone", "Band \u00B7 (no album)", "Nobody"}));
  // A missing star carries the joined path, so it can be unstarred although its file is unknown to
  // the index.
  EXPECT_EQ(lists->missing[0].item, StarredItem::track("/gone/a.flac"));

  // Narrowed to the server: the user's own stars are neither listed nor missing.
  scope_to(mirror_);
  auto narrowed = db_.resolve_starred(UserId::LOCAL);
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_TRUE(narrowed->tracks.empty());
  EXPECT_TRUE(narrowed->albums.empty());
  ASSERT_EQ(narrowed->artists.size(), 1u);
  EXPECT_EQ(narrowed->artists[0].name, "Far");
  // Stars of a library that is gone altogether stay missing.
  labels.clear();
  for (const auto& m : narrowed->missing) labels.push_back(m.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Them - Lost", "c.flac", "Alone"}));
}

TEST_F(Stars, StarsOfShownItemsAgreeWithTheFullListing) {
  const auto inner = insert_library(db_, "/m/x", 1);
  insert_track(db_, row(inner, "song.flac", "Song", "Band"));
  // Three rows naming one file: through the outer library, the inner one and
  // with odd separators; the oldest time counts whatever the row order.
  exec_ok(db_,
          "INSERT INTO favorites (id, user_id, kind, name, sub, starred_at, server) VALUES "
          "(1, 1, 'track', '/m', 'x/song.flac', 50, NULL),"
          "(2, 1, 'track', '/m/x', 'song.flac', 40, NULL),"
          "(3, 1, 'track', '/m/', 'x//song.flac/', 45, NULL),"
          "(4, 1, 'track', '/m', 'x/other.flac', 30, NULL),"
          "(5, 1, 'album', 'Band', 'Record', 20, NULL),"
          "(6, 1, 'album', 'Band', NULL, 25, NULL),"
          "(7, 1, 'artist', 'Band', NULL, 10, NULL),"
          "(8, 1, 'artist', 'Band', NULL, 12, 'home')");
  // The full listing is the reference here: the narrower queries below must give the same times
  // for the items they cover.
  auto all = db_.starred_track_files(UserId::LOCAL);
  ASSERT_TRUE(all.has_value());

  StarredTimes kinds;
  // Both calls add to the same map, so the second must leave the entries of the first in place.
  for (const auto kind : {FavoriteKind::Artist, FavoriteKind::Album}) {
    ASSERT_TRUE(add_starred_times(db_, UserId::LOCAL, kind, kinds).has_value());
  }
  StarredTimes expected;
  for (const auto& [item, at] : all->at) {
    if (item.kind != FavoriteKind::Track) expected.at.emplace(item, at);
  }
  EXPECT_EQ(kinds.at, expected.at);

  auto song = query::track_by_id(db_, UserId::LOCAL, song_);
  ASSERT_TRUE(song.has_value() && song->has_value());
  StarredTimes shown;
  // The span only points at the track inside song, so song has to outlive the call.
  ASSERT_TRUE(add_track_star_times(db_, UserId::LOCAL, std::span(&**song, 1), shown).has_value());
  ASSERT_EQ(shown.at.size(), 1u);  // the other starred file is not shown
  // Rows at 50, 40 and 45 name this file, and the smallest time is kept.
  EXPECT_EQ(all->at.at(StarredItem::track("/m/x/song.flac")), 40);
  struct Case {
    const char* path;
    bool same;
  };
  // Extra separators are ignored when items are compared. A missing leading slash or a trailing
  // "." step makes a different path.
  for (const Case& c : {Case{"/m/x/song.flac", true}, Case{"//m/x/song.flac", true}, Case{"/m/x//song.flac/", true},
                        Case{"m/x/song.flac", false}, Case{"/m/x/song.flac/.", false}, Case{"/m/x/other.flac", false}}) {
    SCOPED_TRACE(c.path);
    const auto found = shown.at.find(StarredItem::track(c.path));
    EXPECT_EQ(found != shown.at.end(), c.same);
    if (found != shown.at.end()) {
      EXPECT_EQ(found->second, 40);
    }
  }
}

// The stars of shown songs are kept between answers; a star or unstar by
// this connection or another is seen by the next answer.
TEST_F(Stars, ShownTrackStarsFollowWritesOfEveryConnection) {
  auto song = query::track_by_id(db_, UserId::LOCAL, song_);
  ASSERT_TRUE(song.has_value() && song->has_value());
  // Opens the same database file as db_, so its writes reach db_ only through the file.
  auto other = open_db(tmp_ / "library.db");
  ASSERT_TRUE(other.has_value());
  // Starts from an empty map on each call, so an old time can only come from what the library
  // itself keeps. One song is asked for, hence one entry at most.
  auto shown_time = [&]() -> std::optional<std::int64_t> {
    StarredTimes shown;
    EXPECT_TRUE(add_track_star_times(db_, UserId::LOCAL, std::span(&**song, 1), shown).has_value());
    if (shown.at.empty()) return std::nullopt;
    return shown.at.begin()->second;
  };
  struct Step {
    const char* what;
    // Null means that this step writes nothing and only reads.
    LibraryDb* by;
    const char* sql;
    std::optional<std::int64_t> shown;
  };
  // The two inserts name one file through different keys, although no library /m/x exists in this
  // test, so rows are matched by their joined path. The older star lowers the time from 40 to 30,
  // and deleting it must bring 40 back, which a kept minimum alone could not do.
  const Step steps[] = {
      {"nothing starred", nullptr, "", std::nullopt},
      {"starred here", &db_,
       "INSERT INTO favorites (user_id, kind, name, sub, starred_at) VALUES (1, 'track', '/m/x', 'song.flac', 40)",
       40},
      {"an older star by another connection", &other->db,
       "INSERT INTO favorites (user_id, kind, name, sub, starred_at) VALUES (1, 'track', '/m', 'x/song.flac', 30)",
       30},
      {"unstarred there", &other->db, "DELETE FROM favorites WHERE starred_at = 30", 40},
      {"unstarred here", &db_, "DELETE FROM favorites", std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.by != nullptr) exec_ok(*step.by, step.sql);
    // The first read after a write has to notice the change, whichever connection made it.
    EXPECT_EQ(shown_time(), step.shown);
    EXPECT_EQ(shown_time(), step.shown);  // and again, from what was kept
  }
}

}  // namespace
}  // namespace tavro_core::library
