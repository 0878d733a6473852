#include "library/db/ids.h"
#include "library/db/remote_rows.h"
#include "library/mirror/mirror.h"
#include "library/query/query.h"
#include "library/users/playlists.h"
#include "remote/listing.h"
#include "remote/outbox_pass.h"
#include "support/library_fixture.h"
#include "support/stand_in_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tavro_core::library {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using remote::RemoteSong;
using tavro_test::exec_ok;

// Builds the smallest song the mirror takes. The fixed size of 1000 and the artist "A" are relied
// on by the lookup tests, which match by size and title, so changing a default here shifts what
// counts as a twin there.
RemoteSong song(std::string id, std::string path, std::string title = "T") {
  RemoteSong s;
  s.id = std::move(id);
  s.path = std::move(path);
  s.title = std::move(title);
  s.artist = "A";
  s.size = 1000;
  s.format = "flac";
  return s;
}

TEST(MirrorSafePath, ServerPathsBecomeSafeRelativePaths) {
  // An empty expected value means the path is refused as a whole; ".." is never resolved, even
  // when "a/../b.mp3" would stay inside. Replacement works per character and per component: the
  // last dot of "a.." and the trailing space of "end " become "_", and the two-byte U+0085 becomes
  // a single "_". Backslashes separate folders just as slashes do.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Artist/Album/01 Why?.flac", "Artist/Album/01 Why_.flac"},
      {"Music/./a//b.mp3", "Music/a/b.mp3"},
      {"Live: 1999/Track * 1.mp3", "Live_ 1999/Track _ 1.mp3"},
      {"a..", "a._"},
      {"a/../b.mp3", std::nullopt},
      {"a\\..\\b.mp3", std::nullopt},
      {"a\\b\\c.mp3", "a/b/c.mp3"},
      {"Café/Straße.ogg", "Café/Straße.ogg"},
      {"end /x.mp3", "end_/x.mp3"},
      {"tab\there\u0085.mp3", "tab_here_.mp3"},
      {"", std::nullopt},
      {"./.", std::nullopt},
      // Only relative paths are taken: no root, no drive, no NUL.
      {"/", std::nullopt},
      {"/Music/a.mp3", std::nullopt},
      {"\\\\host\\share\\a.mp3", std::nullopt},
      {"C:/Music/a.mp3", std::nullopt},
      {"c:a.mp3", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(mirror::safe_rel_path(path), want) << path;
  // The length is given by hand because a const char* in the table would end at the NUL and test
  // plain "a" instead.
  EXPECT_EQ(mirror::safe_rel_path(std::string_view("a\0b.mp3", 7)), std::nullopt);
}

TEST(MirrorReadSong, FieldsFollowTheirRules) {
  // One entry mixes good and bad fields to show that a bad optional field is dropped alone and the
  // song survives. The empty displayAlbumArtist falls through to albumArtist, the numeric id
  // becomes text, and -2 and 70000 are out of range for a track number and a year.
  const json full = json::parse(R"({"id":17,"path":"a/b.flac","title":"Song","artist":"","album":"Alb",
    "displayAlbumArtist":"","albumArtist":"The Band","track":-2,"discNumber":3,"year":70000,"genre":"Rock",
    "size":12345,"suffix":"FLAC","duration":215,"starred":"2024-05-01T10:20:30.123Z","playCount":4294967296,
    "played":"nonsense","replayGain":{"trackGain":-6},"other":1})");
  const auto s = remote::read_song(full);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "17");
  EXPECT_EQ(s->artist, std::nullopt);
  EXPECT_EQ(s->album_artist, "The Band");
  EXPECT_EQ(s->track_no, std::nullopt);
  EXPECT_EQ(s->disc_no, 3u);
  EXPECT_EQ(s->year, std::nullopt);
  EXPECT_EQ(s->size, 12345u);
  EXPECT_EQ(s->format, "flac");
  EXPECT_EQ(s->duration_ms, 215000u);
  // Midnight of that day is 1714521600; 10:20:30 adds 37230 seconds, and the fraction .123 is
  // dropped.
  EXPECT_EQ(s->starred_at, 1714558830);
  // The listed count is 4294967296, one more than 32 bits can hold, and reads as no plays.
  EXPECT_EQ(s->play_count, 0u);
  EXPECT_EQ(s->last_played, std::nullopt);
  // A gain without a peak is kept, with the peak left open. The reverse does not hold: the later
  // entry with just a peak yields no replay gain at all.
  EXPECT_EQ(s->replay_gain, (remote::TrackGain{-6.0f, std::nullopt}));

  // An entry is usable when it has an id that is text or a number, a path and a title. An empty id
  // is accepted, while an empty path or title is not, and a boolean id or a JSON array is refused.
  const std::pair<const char*, bool> usable[] = {
      {R"({"id":"","path":"p","title":"t"})", true},
      {R"({"id":"1","path":"","title":"t"})", false},
      {R"({"id":"1","path":"p","title":""})", false},
      {R"({"id":true,"path":"p","title":"t"})", false},
      {R"({"path":"p","title":"t"})", false},
      {R"(["id","path","title"])", false},
  };
  for (const auto& [text, ok] : usable) EXPECT_EQ(remote::read_song(json::parse(text)).has_value(), ok) << text;

  const auto odd = remote::read_song(json::parse(
      R"({"id":"1","path":"p","title":"t","duration":215.4,"replayGain":{"trackPeak":0.9},"suffix":3})"));
  ASSERT_TRUE(odd);
  // 215.4 seconds is not rounded to a whole number; a fractional duration counts as unknown.
  EXPECT_EQ(odd->duration_ms, std::nullopt);
  EXPECT_EQ(odd->replay_gain, std::nullopt);
  // A suffix of the wrong type leaves the format empty and does not cost the song.
  EXPECT_EQ(odd->format, "");
}

TEST(MirrorReadStars, UnreadableIdsArePassedOver) {
  // The part after "ar-" is the name in hex, two digits a byte, so "4142" reads as "AB" and the
  // three digits of "414" cannot be read. An unreadable date gives time 0 and keeps the star, and
  // "ar-" alone is a readable empty name.
  const json artists = json::parse(R"([{"id":"ar-414"},{"id":"xx-41"},{"id":"ar-4142","starred":"bad"},
                                      {"id":"ar-","starred":"2024-05-01T00:00:00Z"}])");
  // The reader keeps its place in this cursor: a call skips unreadable entries, returns the next
  // readable one and moves past it. The first call therefore steps over two entries, and an empty
  // result means the list is used up, not that one entry was bad.
  std::size_t next = 0;
  auto a = remote::read_starred_artist(artists, next);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (remote::StarredArtist{"AB", 0}));
  a = remote::read_starred_artist(artists, next);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (remote::StarredArtist{"", 1714521600}));
  EXPECT_FALSE(remote::read_starred_artist(artists, next));

  const json albums = json::parse(R"([{"id":")" + ids::album_id("Band", std::nullopt) + R"("},{"id":")" +
                                  ids::album_id("Band", "Live") + R"("},{"id":"al-zz"}])");
  // The cursor is an index into one array, so it has to start again for the albums.
  next = 0;
  auto b = remote::read_starred_album(albums, next);
  ASSERT_TRUE(b);
  // An album without a title stays distinct from one with a title: the missing title comes back as
  // nullopt, not as an empty string.
  EXPECT_EQ(*b, (remote::StarredAlbum{"Band", std::nullopt, 0}));
  b = remote::read_starred_album(albums, next);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title, "Live");
  EXPECT_FALSE(remote::read_starred_album(albums, next));
}

// Works on one mirror named "home". The helpers turn a database error into a test failure with its
// text, so the tests can compare plain values.
class Mirror : public tavro_test::LibraryTest {
 protected:
  // The counts are, in order, songs added, songs whose path was already there, songs removed and
  // listing entries skipped. A song rewritten in place still falls under the second number. On an
  // error the test is marked failed but goes on with default counts.
  MirrorCounts replace(const std::vector<RemoteSong>& songs) {
    auto counts = db_.replace_mirror("home", root_, songs);
    // The streamed text is evaluated just when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(counts) << to_string(counts.error());
    return counts ? *counts : MirrorCounts{};
  }
  // The last argument is the cut for sent actions: one sent after it still outweighs the listing.
  // The default lies 60 seconds back, the same margin the merge test works with.
  void merge(const std::vector<RemoteSong>& songs, const remote::ServerStars& stars = {},
             std::int64_t since = now_secs() - 60) {
    auto merged = db_.merge_server_userdata("home", songs, stars, since);
    EXPECT_TRUE(merged) << to_string(merged.error());
  }
  // Track favourites are stored under the library root in `name` and the relative path in `sub`;
  // this is that root as text.
  std::string key() const { return root_.string(); }

  // The tests create no folder here. The lookups have to answer from database rows, without the
  // files being present.
  fs::path root_ = "/cache/server/home";
};

// Thousands of folders deep, or longer than a path may be: such a song could
// never be downloaded, so it is never listed.
TEST_F(Mirror, SongsTooDeepOrLongForTheCacheAreSkipped) {
  // 31 folders plus the file name make 32 components, the deepest path still taken; "one more" has
  // 33.
  std::string levels;
  for (int i = 1; i < 32; ++i) levels += "d/";
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "a/";
  const std::string long_name(200, 'n');
  std::string long_path;
  // 21 folders of 201 bytes with their slash come to 4221 bytes, over the usual 4096 limit for a
  // path, while the 22 components stay within the depth limit. That way the length alone is what
  // refuses this song.
  for (int i = 0; i < 21; ++i) long_path += long_name + "/";
  EXPECT_EQ(replace({song("edge", levels + "x.flac"), song("one more", levels + "d/x.flac"),
                     song("deep", deep + "x.flac"), song("long", long_path + "x.flac")}),
            (MirrorCounts{1, 0, 0, 3}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks WHERE rel_path = '" + levels + "x.flac'"), 1);
}

TEST_F(Mirror, ReplacementKeepsIdsAndWritesOnlyWhatChanged) {
  auto first = song("s1", "A/x.flac");
  // The sole song with a gain, so the loudness checks below can count rows without naming the
  // track.
  first.replay_gain = remote::TrackGain{-6.5f, std::nullopt};
  auto wma = song("s2", "A/y.wma");
  wma.format = "wma";
  auto blank = song("s3", "B/z.flac");
  // A blank album artist is not passed over in favour of the artist "A": the song is grouped under
  // 'Unknown artist'. Spaces around a real name, as in the next song, are kept as they are.
  blank.album_artist = "  ";
  auto spaced = song("s4", "B/w.flac");
  spaced.artist = " Spaced ";
  // "A//x.flac" comes down to the same path as the first song, so the earlier entry wins and the
  // later one is skipped. Together with the refused "../x" that makes the two skips.
  const std::vector<RemoteSong> listing{first, wma, blank, spaced, song("dup", "A//x.flac"), song("bad", "../x")};
  EXPECT_EQ(replace(listing), (MirrorCounts{4, 0, 0, 2}));
  // A format that cannot be played is still listed, with its flag cleared, and is not counted as
  // skipped.
  EXPECT_EQ(scalar("SELECT playable FROM tracks WHERE rel_path = 'A/y.wma'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks WHERE group_artist = 'Unknown artist' AND rel_path = 'B/z.flac'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks WHERE group_artist = ' Spaced '"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM loudness WHERE peak IS NULL AND source = 'measured'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_tracks r JOIN tracks t ON t.id = r.track_id "
                   "WHERE t.rel_path = 'A/x.flac' AND r.remote_id = 's1'"), 1);
  const std::int64_t id = scalar("SELECT id FROM tracks WHERE rel_path = 'A/x.flac'");
  // Marks the rows with a time no replacement would write, so a row that was deleted and inserted
  // again shows up by its lost 5. It runs before the triggers exist and is not counted by them.
  exec_ok(db_, "UPDATE tracks SET added_at = 5");

  // An unchanged listing writes no row at all.
  exec_ok(db_, "CREATE TEMP TABLE writes (n INTEGER); INSERT INTO writes VALUES (0);"
               "CREATE TEMP TRIGGER w1 AFTER UPDATE ON tracks BEGIN UPDATE writes SET n = n + 1; END;"
               "CREATE TEMP TRIGGER w2 AFTER INSERT ON remote_tracks BEGIN UPDATE writes SET n = n + 1; END;"
               "CREATE TEMP TRIGGER w3 AFTER INSERT ON loudness BEGIN UPDATE writes SET n = n + 1; END;"
               "CREATE TEMP TRIGGER w4 AFTER DELETE ON loudness BEGIN UPDATE writes SET n = n + 1; END;");
  // Temporary triggers belong to the connection that made them, so the counter sees these writes
  // because replace works on the same db_.
  EXPECT_EQ(replace(listing), (MirrorCounts{0, 4, 0, 2}));
  EXPECT_EQ(scalar("SELECT n FROM temp.writes"), 0);

  // A change rewrites its row in place; a lost loudness goes; a moved song is new.
  first.replay_gain.reset();
  first.title = "New";
  spaced.path = "C/w.flac";
  // Added is C/w.flac, removed is B/w.flac: a song is followed by its path, so a move costs the
  // old row even with an unchanged server id. The retitled first song is among the three kept.
  EXPECT_EQ(replace({first, wma, blank, spaced}), (MirrorCounts{1, 3, 1, 0}));
  // The same id and the untouched added_at show an update in place; playlists or other rows that
  // refer to the id would otherwise lose their track.
  EXPECT_EQ(scalar("SELECT id FROM tracks WHERE rel_path = 'A/x.flac' AND title = 'New' AND added_at = 5"), id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM loudness"), 0);

  // An empty listing is a valid answer and empties the mirror, yet the library row stays and is
  // reported with 0 tracks. It takes forget_server to remove that row.
  EXPECT_EQ(replace({}), (MirrorCounts{0, 0, 4, 0}));
  auto mirrors = db_.mirrors();
  ASSERT_TRUE(mirrors);
  ASSERT_EQ(mirrors->size(), 1u);
  EXPECT_EQ((*mirrors)[0].tracks, 0);
  auto forgot = db_.forget_server("home");
  ASSERT_TRUE(forgot);
  EXPECT_TRUE(*forgot);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM libraries WHERE server IS NOT NULL"), 0);
}

TEST_F(Mirror, MergeKeepsWhatTheOutboxHasNotSent) {
  auto a = song("s1", "a.flac");
  a.starred_at = 100;
  auto b = song("s2", "b.flac");
  b.play_count = 3;
  auto c = song("s3", "c.flac");
  auto d = song("s4", "d.flac");
  d.play_count = UINT32_MAX;
  const std::vector<RemoteSong> listing{a, b, c, d};
  // The merge works on tracks already in the mirror, so the same listing is stored first.
  replace(listing);
  // Read once, so that all offsets below are measured from the same second.
  const std::int64_t now = now_secs();
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Unstar, "s1", now));  // a pending unstar
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Star, "s3", now));    // a pending star
  // The local star has its own time, 50. If the merge rewrote the favourite instead of leaving it
  // alone, this value would change.
  exec_ok(db_, "INSERT INTO favorites (user_id, kind, name, sub, starred_at) VALUES (1, 'track', '" + key() +
                   "', 'c.flac', 50)");
  // Waiting plays are added to the server's count: s2 ends at 3 + 2 = 5, s3 at 0 + 1 = 1, and s4
  // is already at the largest 32-bit value and must stay there instead of wrapping to 0.
  for (const char* target : {"s2", "s2", "s3", "s4"}) {
    ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Play, target, now));
  }
  // Stars sent 30 s before the listing still count; 61 s before do not.
  const std::string al1 = ids::album_id("X", "One"), al2 = ids::album_id("X", "Two");
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Star, al1, now));
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Unstar, al2, now));
  // The merge below gets now - 120, which stands for a listing begun at now - 60. now - 90 lies
  // after that cut, so the star on "One" still holds; now - 121 lies one second before it, so the
  // unstar of "Two" no longer does.
  exec_ok(db_, "UPDATE remote_outbox SET sent_at = " + std::to_string(now - 90) + " WHERE target = '" + al1 + "'");
  exec_ok(db_, "UPDATE remote_outbox SET sent_at = " + std::to_string(now - 121) + " WHERE target = '" + al2 + "'");
  // Both favourites are absent from the server's stars. "One" survives through its recent star
  // action, and "Gone" has no action behind it and has to disappear.
  exec_ok(db_, "INSERT INTO favorites (user_id, kind, name, sub, starred_at, server) VALUES "
               "(1, 'album', 'X', 'One', 1, 'home'), (1, 'album', 'Gone', NULL, 1, 'home')");
  remote::ServerStars stars;
  stars.albums = {{"X", "Two", 7}, {"Y", std::nullopt, 8}};
  stars.artists = {{"Z", 9}};
  merge(listing, stars, now - 120);

  // The server lists this song as starred at 100, but the unstar still waiting wins.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE kind = 'track' AND sub = 'a.flac'"), 0);
  EXPECT_EQ(scalar("SELECT starred_at FROM favorites WHERE kind = 'track' AND sub = 'c.flac'"), 50);
  EXPECT_EQ(scalar("SELECT count FROM plays WHERE rel_path = 'b.flac'"), 5);
  EXPECT_EQ(scalar("SELECT count FROM plays WHERE rel_path = 'c.flac'"), 1);
  EXPECT_EQ(scalar("SELECT count FROM plays WHERE rel_path = 'd.flac'"), UINT32_MAX);
  // No plays on the server and none waiting means no row, rather than a row with a count of 0.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM plays WHERE rel_path = 'a.flac'"), 0);
  // The listing gives no last played time for this song; the waiting play alone is enough for the
  // row to get one.
  EXPECT_GE(scalar("SELECT last_played FROM plays WHERE rel_path = 'c.flac'"), now);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE kind = 'album' AND name = 'X' AND sub = 'One'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE kind = 'album' AND name = 'X' AND sub = 'Two'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE kind = 'album' AND name = 'Y' AND sub IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE name = 'Gone'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE kind = 'artist' AND name = 'Z' AND server = 'home'"), 1);

  // Once sent and out of the window, the server's answer holds.
  exec_ok(db_, "UPDATE remote_outbox SET sent_at = " + std::to_string(now - 1000));
  // With everything marked sent long before the cut, the empty stars are taken at their word and
  // clear the album and artist favourites.
  merge(listing, {}, now - 60);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE kind = 'track' AND sub = 'a.flac'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE kind = 'track' AND sub = 'c.flac'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE kind IN ('artist', 'album')"), 0);
  // Back from 5 to 3: a sent play is taken to be part of the server's count, and adding it again
  // would count it twice.
  EXPECT_EQ(scalar("SELECT count FROM plays WHERE rel_path = 'b.flac'"), 3);
}

TEST_F(Mirror, OutboxQueries) {
  // The same action on the same target is queued twice on purpose. Plays must not be merged, since
  // each row stands for one listen.
  for (const char* t : {"s1", "s1"}) ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Play, t, 1));
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Star, "s1", 1));
  exec_ok(db_, "INSERT INTO remote_outbox (server, action, target, at) VALUES ('home', 'dance', 'x', 1)");
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Unstar, "s9", 1));
  auto pending = db_.pending_outbox();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 4u);  // the unknown word is left out, not in the way
  // The unstar was queued after the unknown word, so its presence shows that reading went on past
  // that row.
  EXPECT_EQ(pending->back().action, OutboxAction::Unstar);
  auto plays = db_.pending_play_counts("home");
  ASSERT_TRUE(plays);
  EXPECT_EQ(plays->at("s1"), 2u);
  ASSERT_TRUE(db_.mark_outbox_item_sent((*pending)[0].id));
  EXPECT_EQ(db_.pending_play_counts("home")->at("s1"), 1u);
  auto stars = db_.pending_targets(std::string("home"), OutboxAction::Star);
  ASSERT_TRUE(stars);
  EXPECT_EQ(*stars, (std::unordered_set<std::string>{"s1"}));

  // Three saves for "7" and one for "8" are queued before the highest id is read, then one more
  // for "7". Marking up to that id covers the first three, which leaves "8" and the late "7": a
  // change made while a save is under way is still sent.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::PlaylistSave, "7", 1));
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::PlaylistSave, "8", 1));
  const std::int64_t last_read = scalar("SELECT MAX(id) FROM remote_outbox");
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::PlaylistSave, "7", 1));  // after the read
  ASSERT_TRUE(db_.mark_outbox_sent("home", OutboxAction::PlaylistSave, "7", last_read));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox WHERE action = 'playlist_save' AND sent_at IS NULL"), 2);

  // The cut lies 10 seconds ahead so that rows marked sent a moment ago fall before it. Purged are
  // one play and three saves. The six left are unsent, whatever their age, among them the row with
  // the unknown word.
  auto purged = db_.purge_sent_outbox(now_secs() + 10);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 4u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox WHERE sent_at IS NULL"), 6);
}

TEST_F(Mirror, LookupsTieFilesToServerSongs) {
  const auto local = tavro_test::insert_library(db_, "/music", 1);
  auto here = song("s1", "A/x.flac", "Hello");
  here.size = 500;
  // The twins share title and the default size of 1000 under different paths, and the local
  // E/t.flac matches both of them.
  replace({here, song("s2", "B/y.flac", "Other"), song("s3", "C/t.flac", "Twin"), song("s4", "D/t2.flac", "Twin")});
  tavro_test::insert_track(db_, row(local, "A/x.flac", "Hello", "A"));
  auto twin = row(local, "E/t.flac", "Twin", "A");
  twin.size = 1000;
  tavro_test::insert_track(db_, twin);

  // The first star takes the value out of the result, and what is tested is the optional inside:
  // no match is an ordinary answer, not an error. The mirror's own root is not a file in it, and a
  // name that is not UTF-8 simply matches nothing.
  EXPECT_FALSE(*db_.mirror_of_file(root_));
  EXPECT_FALSE(*db_.mirror_of_file(root_ / "A" / "\xff.flac"));
  EXPECT_EQ((*db_.mirror_of_file(root_ / "A/x.flac"))->second, "A/x.flac");
  // "homely" begins with "home" but is another folder, so the root has to match by whole
  // components.
  EXPECT_FALSE(*db_.mirror_of_file("/cache/server/homely/A/x.flac"));
  // A file of the local library leads to the server's song; 500 is the size listed for s1.
  EXPECT_EQ(**db_.locate_song("/music/A/x.flac"), (ServerSong{"home", "s1", 500}));
  auto track = db_.mirror_track_of_file(root_ / "B/y.flac");
  ASSERT_TRUE(track && *track);
  EXPECT_EQ((*track)->title, "Other");

  const std::vector<std::string> ids{"s2", "nope", "s1"};
  // The answer follows the order of the ids asked for, and an unknown id drops out without leaving
  // a gap.
  EXPECT_EQ(*db_.file_of_remote_song("home", ids),
            (std::vector<fs::path>{root_ / "B/y.flac", "/music/A/x.flac"}));  // the local copy first

  // The size has to match, and then either the title or the file name is enough. The title is
  // compared without regard to case or surrounding spaces; the wrong size of 999 fails even though
  // title and name both fit.
  EXPECT_TRUE(*db_.server_has_song("home", 500, "  HELLO ", "zzz"));
  EXPECT_TRUE(*db_.server_has_song("home", 1000, "nothing", "y.flac"));
  EXPECT_FALSE(*db_.server_has_song("home", 999, "Hello", "x.flac"));

  // Same path first; else one track of that size and title, never two.
  EXPECT_EQ(*db_.server_copy_of_file("home", "/music/A/x.flac"), root_ / "A/x.flac");
  // No mirror path equals E/t.flac, and both twins fit by size and title, so there is no answer
  // rather than a guess. Once one twin is retitled, the other is the single match.
  EXPECT_EQ(*db_.server_copy_of_file("home", "/music/E/t.flac"), std::nullopt);
  exec_ok(db_, "UPDATE tracks SET title = 'Single' WHERE rel_path = 'D/t2.flac'");
  EXPECT_EQ(*db_.server_copy_of_file("home", "/music/E/t.flac"), root_ / "C/t.flac");
}

// A sync killed half-way leaves the mirror as it was.
TEST_F(Mirror, AKilledReplacementChangesNothing) {
  replace({song("s1", "keep.flac")});
  std::vector<RemoteSong> big;
  // A listing this long keeps the transaction open for a good while, which gives the parent time
  // to kill the child inside it.
  for (int i = 0; i < 50000; ++i) big.push_back(song("n" + std::to_string(i), "new/" + std::to_string(i) + ".flac"));
  const fs::path db_path = tmp_ / "library.db";
  ASSERT_TRUE(fs::exists(db_path));
  // An empty log, so its growth shows the child's writing.
  exec_ok(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_EQ(fs::file_size(tmp_ / "library.db-wal"), 0u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own connection, because an SQLite connection must not be carried across
    // a fork.
    auto own = open_db(db_path);
    // _exit skips the destructors and exit handlers the child copied from the parent, so the
    // parent's fixture and test state are not torn down twice.
    if (!own) ::_exit(2);
    // A small page cache spills the open transaction into the log early.
    if (!own->db.exec("PRAGMA cache_size = 20")) ::_exit(3);
    // The loop has no end of its own: the child has to die by the signal, which WIFSIGNALED checks
    // below.
    for (;;) (void)own->db.replace_mirror("home", root_, big);
  }
  // Kill it once its transaction has written a good part of the listing.
  const fs::path wal = tmp_ / "library.db-wal";
  // Waits at most 3000 times 10 ms, about 30 seconds. The log was emptied beforehand, so 300,000
  // bytes can come just from the child.
  for (int i = 0; i < 3000 && (!fs::exists(wal) || fs::file_size(wal) < 300'000); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(wal) && fs::file_size(wal) >= 300'000) << "the replacement never got going";
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure it is gone, along with its file locks, before the database is
  // opened again.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto reopened = open_db(db_path);
  ASSERT_TRUE(reopened);
  // Joining all paths into one text checks both directions at once: the old song is still there
  // and not one of the new ones came in.
  auto stmt = reopened->db.prepare_uncached("SELECT group_concat(rel_path) FROM tracks");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(*stmt->text(0), "keep.flac");
}

// The sending pass against a stand-in that answers by method and id.
class OutboxPass : public tavro_test::LibraryTest {
 protected:
  // `inner` starts inside the open quote of the status value, so it has to close that quote and
  // may then add members: `ok"` gives a status of "ok", and `failed","error":{...}` adds an error.
  // The HTTP status stays 200, as refusals travel in the body.
  static tavro_test::StandInReply reply(const std::string& inner) {
    return {200, R"({"subsonic-response":{"status":")" + inner + "}}", {}};
  }
  // Clears the messages first, so lines_ holds those of the latest pass alone.
  remote::OutboxPassResult pass(const std::vector<remote::ServerEntry>& servers) {
    lines_.clear();
    return remote::send_outbox(db_, remote::clients_of(servers), [&](const std::string& l) { lines_.push_back(l); });
  }
  // Lists waiting targets in the order they were queued. group_concat over no rows is NULL, which
  // IFNULL turns into an empty string.
  std::string unsent() {
    auto stmt = db_.prepare_uncached("SELECT IFNULL(group_concat(target, ' '), '') FROM (SELECT target "
                                     "FROM remote_outbox WHERE sent_at IS NULL ORDER BY id)");
    EXPECT_TRUE(stmt && *stmt->step());
    return *stmt->text(0);
  }
  std::vector<std::string> lines_;
};

TEST_F(OutboxPass, FailuresStopOnlyTheirServer) {
  // Code 70 means that the thing no longer exists, code 40 that the server refuses the caller. The
  // two lead to different outcomes below.
  tavro_test::StandInServer home([](const tavro_test::StandInRequest& r) {
    const auto id = r.param("id").value_or("");
    if (id == "gone") return reply(R"(failed","error":{"code":70,"message":"not found"})");
    if (id == "locked") return reply(R"(failed","error":{"code":40,"message":"no"})");
    return reply(R"(ok")");
  });
  const std::vector<remote::ServerEntry> servers{{"home", home.base(), "k", std::nullopt},
                                                 {"down", "http://127.0.0.1:9", "k", std::nullopt}};
  // The queue mixes the servers, so a failure at one is followed by work for another. "elsewhere"
  // is missing from the server list altogether.
  ASSERT_TRUE(db_.enqueue_remote_action("down", OutboxAction::Play, "x", 1));
  ASSERT_TRUE(db_.enqueue_remote_action("down", OutboxAction::Play, "y", 1));
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Play, "ok", 1700000000));
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Unstar, "gone", 1));
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Star, ids::artist_id("ABC"), 1));
  ASSERT_TRUE(db_.enqueue_remote_action("elsewhere", OutboxAction::Star, "z", 1));
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Unstar, "locked", 1));
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::Star, "after", 1));

  const auto result = pass(servers);
  EXPECT_TRUE(result.complete);
  // "ok", "gone" and the artist star. Removing the star of something the server no longer has
  // counts as done, or it would be tried again in every pass.
  EXPECT_EQ(result.sent, 3u);
  // One line for a failing server, not one for an action: "y" is not tried after "x" failed.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_TRUE(lines_[0].starts_with("tavro: cannot send to down: ")) << lines_[0];
  EXPECT_EQ(lines_[1], "tavro: cannot send to elsewhere: server elsewhere is not set up");
  EXPECT_EQ(lines_[2], "tavro: cannot send to home: the server refused: no (code 40)");
  const auto requests = home.requests();
  // The fourth request is "locked"; after that refusal "after" is not sent and stays queued behind
  // it.
  ASSERT_EQ(requests.size(), 4u);
  // Queued times are in seconds and go out in milliseconds: 1700000000 becomes 1700000000000.
  EXPECT_EQ(requests[0].param("time"), "1700000000000");
  EXPECT_EQ(requests[0].param("submission"), "true");
  // The artist's id travels as artistId, not as id.
  EXPECT_EQ(requests[2].param("artistId"), ids::artist_id("ABC"));
  EXPECT_EQ(unsent(), "x y z locked after");
}

TEST_F(OutboxPass, APlaylistsSavesGoOutAsOne) {
  tavro_test::StandInServer home([](const tavro_test::StandInRequest& r) {
    // Gone for saves and for reading alike, as on a real server.
    if (r.param("playlistId") == "p-gone" || r.param("id") == "p-gone") {
      return reply(R"(failed","error":{"code":70,"message":"not found"})");
    }
    return reply(R"(ok","playlist":{"id":"p-new"})");
  });
  const std::vector<remote::ServerEntry> servers{{"home", home.base(), "k", std::nullopt}};
  auto id = db_.create_playlist(UserId::LOCAL, "Mix", {});
  ASSERT_TRUE(id);
  // Ties the playlist to the server without a remote id, the state of one that has yet to be
  // created there.
  exec_ok(db_, "UPDATE playlists SET server = 'home' WHERE id = " + std::to_string(*id));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_.note_playlist_changed(*id));
  // One target is not a number and the other names no playlist. Neither causes a request, and both
  // leave the queue, so they cannot block later saves.
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::PlaylistSave, "seven", 1));
  ASSERT_TRUE(db_.enqueue_remote_action("home", OutboxAction::PlaylistSave, "999", 1));
  EXPECT_EQ(pass(servers).sent, 3u);
  ASSERT_EQ(home.count(), 1u);
  EXPECT_EQ(home.requests()[0].param("name"), "Mix");
  // No playlistId is sent because none is known yet, which asks the server to create the playlist.
  // The id in its answer is then stored.
  EXPECT_FALSE(home.requests()[0].param("playlistId"));
  EXPECT_EQ(unsent(), "");
  EXPECT_EQ(db_.playlist_for_sending(*id)->value().remote_id, "p-new");

  // Deleted on the server: the id is forgotten and the save waits to create it anew.
  ASSERT_TRUE(db_.set_playlist_remote_id(*id, "p-gone"));
  ASSERT_TRUE(db_.note_playlist_changed(*id));
  // Recovery takes two passes: the first meets code 70 and just clears the stored id, the second
  // finds no id and creates the playlist anew.
  EXPECT_EQ(pass(servers).sent, 0u);
  EXPECT_EQ(db_.playlist_for_sending(*id)->value().remote_id, std::nullopt);
  EXPECT_EQ(unsent(), std::to_string(*id));
  EXPECT_EQ(pass(servers).sent, 1u);
  EXPECT_EQ(db_.playlist_for_sending(*id)->value().remote_id, "p-new");
}

}  // namespace
}  // namespace tavro_core::library

namespace tavro_core::library {
namespace {

// Adds playlists to the mirror: three server songs and one local track that no server knows, to
// tell the two kinds of file apart.
class ServerPlaylists : public Mirror {
 protected:
  void SetUp() override {
    Mirror::SetUp();
    // Playlists are synced by song id, and those ids are resolved against the mirror, so the songs
    // go in first.
    replace({song("s1", "a.flac"), song("s2", "b.flac"), song("s3", "c.flac")});
    local_ = tavro_test::insert_library(db_, "/music", 1);
    tavro_test::insert_track(db_, row(local_, "l.flac", "L", "A"));
  }
  void sync(const std::vector<remote::RemotePlaylist>& lists) {
    auto s = db_.sync_server_playlists("home", lists);
    EXPECT_TRUE(s) << to_string(s.error());
  }
  std::int64_t id_of(const std::string& remote_id) {
    return scalar("SELECT id FROM playlists WHERE remote_id = '" + remote_id + "'");
  }
  std::int64_t local_ = 0;
};

TEST_F(ServerPlaylists, TheMirrorFollowsTheServerExceptWhereTheUserWaits) {
  // "missing" is not in the mirror, so it is left out and the songs around it keep their order.
  sync({{"p1", "One", {"s1", "missing", "s2"}}, {"p2", "Two", {}}});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playlists WHERE server = 'home'"), 2);
  const std::int64_t one = id_of("p1");
  EXPECT_EQ(db_.playlist_for_sending(one)->value().song_ids, (std::vector<std::string>{"s1", "s2"}));

  // A local rename waits to be sent: the server's name does not undo it.
  ASSERT_TRUE(db_.rename_playlist(one, "Mine"));
  sync({{"p1", "Theirs", {"s3"}}, {"p2", "Two", {}}});
  EXPECT_EQ(db_.playlist_for_sending(one)->value().name, "Mine");

  // A new playlist of this server waits to be created: no copies meanwhile.
  const std::vector<fs::path> files{root_ / "c.flac"};
  // The one file comes from the mirror, and that alone makes the new playlist belong to the
  // server; no server is named in the call.
  auto made = db_.create_playlist_from_files("New", files);
  ASSERT_TRUE(made);
  EXPECT_EQ(*db_.playlist_server(made->id), "home");
  sync({{"p1", "Theirs", {}}, {"p2", "Two", {}}, {"p3", "Three", {}}});
  // While a creation waits, an unknown playlist in the listing could be that very one, so it is
  // not taken over yet.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playlists WHERE remote_id = 'p3'"), 0);

  // Once sent: the server's copies come, and a copy of the new one made
  // before its id was known goes when the id is stored.
  exec_ok(db_, "UPDATE remote_outbox SET sent_at = 1");
  // p9 is the server's side of the playlist made above, whose id is still unknown locally, so for
  // now it arrives as a second playlist.
  sync({{"p1", "Theirs", {"s3"}}, {"p3", "Three", {}}, {"p9", "New", {"s3"}}});
  EXPECT_EQ(db_.playlist_for_sending(one)->value().name, "Theirs");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playlists WHERE remote_id = 'p2'"), 0);  // gone from the server
  ASSERT_TRUE(db_.set_playlist_remote_id(made->id, "p9"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playlists WHERE remote_id = 'p9'"), 1);
  // The playlist the user made is the one that stays, so its local id remains valid.
  EXPECT_EQ(id_of("p9"), made->id);

  // A server playlist takes only that server's songs; a local one takes all.
  const std::vector<fs::path> mixed{"/music/l.flac", root_ / "a.flac", "/elsewhere/x.flac"};
  EXPECT_EQ(*db_.append_playlist_files(one, mixed), 2u);
  // The same three files form a local playlist, because one of them is outside the mirror. The
  // path that no library holds is reported in not_found and the other two become entries.
  auto local = db_.create_playlist_from_files("Mixed", mixed);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->not_found, 1u);
  EXPECT_EQ(*db_.playlist_server(local->id), std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playlist_entries WHERE playlist_id = " + std::to_string(local->id)), 2);

  // Deleted locally: queued, and not brought back before it is sent.
  ASSERT_TRUE(db_.delete_playlist_noting_server(id_of("p3")));
  // The server still lists p3 as it has not heard of the deletion. The waiting action is what
  // keeps the sync from adding it again.
  sync({{"p1", "Theirs", {"s3"}}, {"p3", "Three", {}}, {"p9", "New", {"s3"}}});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playlists WHERE remote_id = 'p3'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox WHERE action = 'playlist_delete' AND target = 'p3' "
                   "AND sent_at IS NULL"), 1);
}

}  // namespace
}  // namespace tavro_core::library
