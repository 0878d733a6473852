/*
 * Checks how long a track must run to count, how record_play stores a play and how the readers in
 * query report it. record_play resolves a file path to a row keyed by library root and relative
 * path, and updates its count and time; the readers match those rows to tracks the user can see in
 * the current scope. A play from a server's mirror can also be queued in remote_outbox. The last
 * test holds the cached album figures against a fresh query after writes from two connections.
 */
#include "library/query/plays.h"

#include "library/query/browse_cache.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavro_core::library {
namespace {

using namespace std::chrono_literals;
using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;

TEST(PlayThreshold, HalfTheTrackButAtMostFourMinutes) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds duration;
    std::chrono::nanoseconds threshold;
  };
  // Half of 181 s is 90.5 s; half of 3 s and 3 ns is 1.5 s and 1.5 ns, cut to 1 ns. The cap of 240
  // s takes hold from 8 minutes up, and zero or negative durations give 0.
  const Case cases[] = {
      {"ten seconds", 10s, 5s},
      {"an odd number of seconds", 181s, 90s + 500ms},
      {"odd seconds and odd nanoseconds", 3s + 3ns, 1s + 500ms + 1ns},
      {"seven and a half minutes", 7min + 30s, 225s},
      {"exactly eight minutes", 8min, 240s},
      {"just over eight minutes", 8min + 1s, 240s},
      {"an hour", 1h, 240s},
      {"nothing", 0s, 0s},
      {"negative", -5s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play_threshold(c.duration), c.threshold);
  }
}

class Plays : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    exec_ok(db_, "INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user')");
    local_ = insert_library(db_, "/m/local", 1);
    a_ = insert_track(db_, row(local_, "x/a.flac", "A", "Band", "Blue"));
    b_ = insert_track(db_, row(local_, "x/b.flac", "B", "Band", "Blue"));
  }

  // Returns whether the play was counted. An error fails the test before it reads as false, so
  // EXPECT_FALSE(play(...)) can't pass quietly on a failed call.
  bool play(const char* path, std::int64_t at, UserId user = UserId::LOCAL) {
    auto counted = record_play(db_, user, path, at);
    EXPECT_TRUE(counted.has_value()) << to_string(counted.error());
    return counted.value_or(false);
  }

  std::int64_t local_ = 0;
  std::int64_t a_ = 0;
  std::int64_t b_ = 0;
};

TEST_F(Plays, CountsAndKeepsTheLatestTime) {
  EXPECT_TRUE(play("/m/local/x/a.flac", 100));
  EXPECT_TRUE(play("/m/local/x/a.flac", 50));  // a late scrobble of an older play
  auto counts = query::play_counts(db_, UserId::LOCAL).value();
  ASSERT_EQ(counts.size(), 1u);
  // The older play at 50 raises the count but doesn't pull the latest time back from 100.
  EXPECT_EQ(counts.at(a_), (PlayCount{2, 100}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM plays WHERE library_key = '/m/local' AND rel_path = 'x/a.flac'"), 1);

  const auto before = now_secs();
  // A time in the future is brought back to the present, so the stored one must lie between the
  // two clock readings.
  EXPECT_TRUE(play("/m/local/x/b.flac", before + 100000));
  const auto last = query::play_counts(db_, UserId::LOCAL)->at(b_).last_played;
  EXPECT_GE(last, before);
  EXPECT_LE(last, now_secs());
}

TEST_F(Plays, FilesThatAreNoVisibleTrackCountNothing) {
  const auto anns = insert_library(db_, "/m/ann", 2);
  insert_track(db_, row(anns, "t.flac", "Theirs", "Other"));
  EXPECT_FALSE(play("/elsewhere/a.flac", 10));
  EXPECT_FALSE(play("/m/local/x/unscanned.flac", 10));
  // The library's root is a prefix of its files' paths but is no track itself.
  EXPECT_FALSE(play("/m/local", 10));
  EXPECT_FALSE(play("/m/ann/t.flac", 10));  // another user's library
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM plays"), 0);
  EXPECT_TRUE(play("/m/ann/t.flac", 10, UserId{2}));
}

TEST_F(Plays, CountsSurviveARebuiltLibraryUnderTheSamePath) {
  EXPECT_TRUE(play("/m/local/x/a.flac", 100));
  // Plays hold the root and relative path, not a track id, so they outlive the library row and
  // attach to the new id once the same path is indexed again.
  exec_ok(db_, "DELETE FROM libraries WHERE id = " + std::to_string(local_));
  EXPECT_TRUE(query::play_counts(db_, UserId::LOCAL)->empty());  // the play stays stored, unindexed
  const auto again = insert_library(db_, "/m/local", 1);
  const auto new_a = insert_track(db_, row(again, "x/a.flac", "A", "Band", "Blue"));
  EXPECT_EQ(query::play_counts(db_, UserId::LOCAL)->at(new_a), (PlayCount{1, 100}));
}

TEST_F(Plays, ALocalPlayCountsWhileTheScopeShowsAServer) {
  const auto mirror = insert_library(db_, "/cache/home", 1, std::string("home"));
  // record_play looks past the scope, while play_counts obeys it. The outbox stays empty because
  // the played file's library has no server.
  scope_to(mirror);
  EXPECT_TRUE(play("/m/local/x/a.flac", 100));
  // Counted, but the readers keep to the scope.
  EXPECT_EQ(scalar("SELECT count FROM plays"), 1);
  EXPECT_TRUE(query::play_counts(db_, UserId::LOCAL)->empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox"), 0);
}

TEST_F(Plays, AMirrorPlayIsQueuedForItsServer) {
  const auto mirror = insert_library(db_, "/cache/home", 1, std::string("home"));
  const auto song = insert_track(db_, row(mirror, "Band/Blue/c.flac", "C", "Band", "Blue"));
  insert_track(db_, row(mirror, "Band/Blue/d.flac", "D", "Band", "Blue"));
  // d.flac gets no such row, so its play has no target to report to the server.
  exec_ok(db_, "INSERT INTO remote_tracks VALUES (" + std::to_string(song) + ", 'so-42')");

  EXPECT_TRUE(play("/cache/home/Band/Blue/c.flac", 70));
  EXPECT_TRUE(play("/cache/home/Band/Blue/d.flac", 80));  // no remote id: counted, not queued
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM plays"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox WHERE server = 'home' AND action = 'play' "
                   "AND target = 'so-42' AND at = 70 AND sent_at IS NULL"),
            1);
}

TEST_F(Plays, MostPlayedAndAlbumStats) {
  const auto mirror = insert_library(db_, "/cache/home", 1, std::string("home"));
  insert_track(db_, row(mirror, "c.flac", "C", "Band", "Blue"));
  const auto c = insert_track(db_, row(local_, "c.flac", "C", "Band", "Green"));
  // a.flac gets 3 plays; b.flac 2, the latest at 30; the local c.flac 2, the latest at 25; the
  // mirror's c.flac gets 1 and falls outside the limit of 3.
  for (int i = 0; i < 3; ++i) play("/m/local/x/a.flac", 10 + i);
  play("/m/local/x/b.flac", 5);
  play("/m/local/x/b.flac", 30);  // two plays, later than the other twice-played track
  play("/m/local/c.flac", 20);
  play("/m/local/c.flac", 25);
  play("/cache/home/c.flac", 40);

  auto top = query::most_played(db_, UserId::LOCAL, 3).value();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].track.id, a_);
  EXPECT_EQ(top[0].count, 3u);
  EXPECT_EQ(top[1].track.id, b_);  // equal counts: the later play first
  EXPECT_EQ(top[2].track.id, c);
  EXPECT_EQ(top[1].track.path, std::filesystem::path("/m/local/x/b.flac"));

  auto albums = query::album_play_stats(db_, UserId::LOCAL).value();
  // An absent server sorts before a present one, so the local Blue comes ahead of the one on home.
  std::sort(albums.begin(), albums.end(),
            [](const AlbumPlays& x, const AlbumPlays& y) { return std::tie(x.album, x.server) < std::tie(y.album, y.server); });
  ASSERT_EQ(albums.size(), 3u);
  EXPECT_EQ(albums[0].album, "Blue");
  EXPECT_EQ(albums[0].server, std::nullopt);
  EXPECT_EQ(albums[0].plays, 5u);
  EXPECT_EQ(albums[0].last_played, 30);
  EXPECT_EQ(albums[1].server, "home");  // the mirror's album is an album of its own
  EXPECT_EQ(albums[1].plays, 1u);
  EXPECT_EQ(albums[2].album, "Green");
}

TEST_F(Plays, CountsOutsideTheirRangeFailTheRead) {
  play("/m/local/x/a.flac", 10);
  // 2^32 is one more than an unsigned 32-bit count can hold, and the read fails instead of
  // wrapping to 0.
  exec_ok(db_, "UPDATE plays SET count = 4294967296");
  EXPECT_FALSE(query::play_counts(db_, UserId::LOCAL).has_value());
  EXPECT_FALSE(query::most_played(db_, UserId::LOCAL, 10).has_value());
  exec_ok(db_, "UPDATE plays SET count = -7");
  EXPECT_FALSE(query::play_counts(db_, UserId::LOCAL).has_value());
  EXPECT_EQ(query::album_play_stats(db_, UserId::LOCAL)->at(0).plays, 0u);  // a negative sum reads as 0
}

// The figures a connection keeps of every album: each write, by this
// connection or another, committed or rolled back, must show on the next
// read, and one album of two servers keeps the greater server's figures.
TEST_F(Plays, KeptAlbumPlaysFollowEveryWrite) {
  const auto mirror = insert_library(db_, "/cache/home", 1, std::string("home"));
  insert_track(db_, row(mirror, "c.flac", "C", "Band", "Blue"));
  insert_track(db_, row(local_, "g.flac", "G", "Band", "Green"));
  auto second = open_db(tmp_ / "library.db");
  ASSERT_TRUE(second.has_value());
  // The key holds no server, so Blue of the local library and Blue of the mirror share it.
  const AlbumKey blue{"Band", std::string("Blue")};
  const AlbumKey green{"Band", std::string("Green")};
  // Asks for the lists anew on each call and compares the kept figures with a fresh query, so each
  // figures() call below also checks that the cache isn't stale.
  auto kept = [&]() -> AlbumPlayCounts {
    auto lists = query::cache::Lists::of(db_, UserId::LOCAL);
    EXPECT_TRUE(lists.has_value());
    if (!lists) return {};
    auto counts = query::cache::album_play_counts(db_, UserId::LOCAL, **lists);
    EXPECT_TRUE(counts.has_value()) << to_string(counts.error());
    if (!counts) return {};
    const auto fresh = query::album_play_counts(db_, UserId::LOCAL);
    EXPECT_TRUE(fresh.has_value());
    if (fresh) {
      EXPECT_EQ(**counts, *fresh);
    }
    return **counts;
  };
  auto figures = [&](const AlbumKey& key) {
    const auto counts = kept();
    const auto it = counts.find(key);
    return it == counts.end() ? AlbumPlayCount{} : it->second;
  };
  // ASSERT_TRUE returns from the enclosing function without a value, so this lambda has to return
  // void.
  auto play_on = [](LibraryDb& db, const char* path, std::int64_t at) {
    auto counted = record_play(db, UserId::LOCAL, path, at);
    ASSERT_TRUE(counted.has_value()) << to_string(counted.error());
    EXPECT_TRUE(*counted);
  };

  EXPECT_TRUE(kept().empty());
  play_on(db_, "/m/local/x/a.flac", 10);
  EXPECT_EQ(figures(blue), (AlbumPlayCount{1, 10}));
  play_on(second->db, "/m/local/x/b.flac", 20);
  EXPECT_EQ(figures(blue), (AlbumPlayCount{2, 20}));
  // The mirror's figures replace the local ones instead of adding to them: 1 play at 5 is read
  // although the local album has 2 at 20. Once the mirror's play is deleted, the local figures
  // show again.
  play_on(second->db, "/cache/home/c.flac", 5);
  EXPECT_EQ(figures(blue), (AlbumPlayCount{1, 5}));  // the mirror's album
  exec_ok(second->db, "DELETE FROM plays WHERE library_key = '/cache/home'");
  EXPECT_EQ(figures(blue), (AlbumPlayCount{2, 20}));
  play_on(db_, "/m/local/g.flac", 30);
  EXPECT_EQ(figures(green), (AlbumPlayCount{1, 30}));
  exec_ok(second->db, "UPDATE plays SET count = 7 WHERE rel_path = 'g.flac'");
  EXPECT_EQ(figures(green), (AlbumPlayCount{7, 30}));

  {
    auto txn = db_.begin_write();
    ASSERT_TRUE(txn.has_value());
    // 7 plays become 8 inside the transaction, and the rollback has to bring back 7 at 30 although
    // the cache has already been read with 8.
    play_on(db_, "/m/local/g.flac", 40);
    EXPECT_EQ(figures(green), (AlbumPlayCount{8, 40}));  // its own write, read inside it
    ASSERT_TRUE(txn->rollback().has_value());
  }
  EXPECT_EQ(figures(green), (AlbumPlayCount{7, 30}));
  {
    // figures() reads through db_, which must not pick up a write that the other connection gave
    // up.
    auto txn = second->db.begin_write();
    ASSERT_TRUE(txn.has_value());
    play_on(second->db, "/m/local/g.flac", 50);
    // Rolled back by the destructor.
  }
  EXPECT_EQ(figures(green), (AlbumPlayCount{7, 30}));
  play_on(second->db, "/m/local/g.flac", 60);
  EXPECT_EQ(figures(green), (AlbumPlayCount{8, 60}));
}

}  // namespace
}  // namespace tavro_core::library
