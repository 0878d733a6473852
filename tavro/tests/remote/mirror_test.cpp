#include "music_fixture.h"
#include "stand_in.h"

#include "library/db/db.h"
#include "library/db/remote_rows.h"
#include "library/mirror/mirror.h"
#include "library/query/plays.h"
#include "library/users/playlists.h"
#include "library/users/stars.h"
#include "remote/client.h"
#include "remote/listing.h"
#include "remote/outbox_pass.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <thread>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace library = tavro_core::library;
namespace remote = tavro_core::remote;
using nlohmann::json;

// The desktop side: its own library.db with the server "home" mirrored.
class MirrorFromRealServer : public MusicServer {
 protected:
  void SetUp() override {
    MusicServer::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure is checked
    // here before server_ and keys_ are used.
    if (HasFatalFailure()) return;
    auto opened = library::open_db(tmp_ / "desktop/library.db");
    ASSERT_TRUE(opened);
    desk_.emplace(std::move(opened->db));
    // The entry carries anna's key, so syncs and flushes act as her; the checks on the server's
    // side ask as anna for the same reason.
    entry_ = {"home", server_->url(""), keys_.at("anna"), std::nullopt};
    auto c = remote::RemoteClient::create(entry_);
    ASSERT_TRUE(c);
    client_.emplace(std::move(*c));
  }

  // One synchronisation as the library worker runs it.
  library::MirrorCounts sync() {
    // Taken before the first request and set back by a minute, so a change made while the lists
    // are being fetched has a time later than `since`.
    const std::int64_t since = library::now_secs() - 60;
    auto songs = client_->list_songs();
    EXPECT_TRUE(songs) << to_string(songs.error());
    auto stars = client_->starred();
    EXPECT_TRUE(stars) << to_string(stars.error());
    // With either list missing nothing is written to the desktop: the mirror is not replaced by an
    // empty one. The EXPECT above has already failed the test.
    if (!songs || !stars) return {};
    // The songs go in first, so that on a first sync their track rows exist by the time stars,
    // plays and playlists are merged.
    auto counts = desk_->replace_mirror("home", root(), *songs);
    EXPECT_TRUE(counts) << library::to_string(counts.error());
    EXPECT_TRUE(desk_->merge_server_userdata("home", *songs, *stars, since));
    auto playlists = client_->playlists();
    EXPECT_TRUE(playlists) << to_string(playlists.error());
    if (playlists) {
      EXPECT_TRUE(desk_->sync_server_playlists("home", *playlists));
    }
    return counts ? *counts : library::MirrorCounts{};
  }

  // Runs one outbox pass with "home" as its only server. Lines the pass reports are added to
  // complaints_, which is not cleared between flushes, so an empty list at a test's end covers all
  // its flushes.
  remote::OutboxPassResult flush() {
    const std::vector<remote::ServerEntry> servers{entry_};
    return remote::send_outbox(*desk_, remote::clients_of(servers), [&](const std::string& l) { complaints_.push_back(l); });
  }

  // replace_mirror and mirrored() have to use the same root, or the paths looked up would not
  // match the mirrored tracks.
  fs::path root() const { return tmp_ / "cache/home"; }

  // Maps each rel_path to its id and added_at. Two equal maps therefore show that the rows
  // survived a sync; rows deleted and inserted again would differ in at least one of the two
  // numbers if either was newly given.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> desk_tracks() {
    auto stmt = desk_->prepare_uncached("SELECT rel_path, id, added_at FROM tracks");
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;
    while (*stmt->step()) out[*stmt->text(0)] = {*stmt->i64(1), *stmt->i64(2)};
    return out;
  }

  // The query must give at least one row, and its first column is the result. COUNT(*) gives a row
  // even when nothing matches, while a plain SELECT without a match fails the EXPECT.
  std::int64_t desk_scalar(const std::string& sql) {
    auto stmt = desk_->prepare_uncached(sql);
    EXPECT_TRUE(stmt && *stmt->step()) << sql;
    return *stmt->i64(0);
  }

  // Counts in the server's own database instead of over HTTP, so the expected number does not
  // depend on the listing being tested. The mutex is held because the server is running at the
  // same time.
  std::size_t server_songs_of_anna() {
    std::lock_guard lock(db_mutex());
    auto all = library::query::all_tracks(db(), user_id("anna"));
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }

  // The desktop's mirror file of the server's song with this title.
  fs::path mirrored(const std::string& title) {
    // Looks the title up on the desktop, not on the server, so a sync must have brought the song
    // in before. With several songs of one title the first row found is used.
    auto stmt = desk_->prepare_uncached("SELECT rel_path FROM tracks WHERE title = ?1");
    EXPECT_TRUE(stmt->bind(1, title) && *stmt->step()) << title;
    return library::join_rel_path(root(), *stmt->text(0));
  }

  // The list of playlists serves only to turn the name into an id; the songs come from a second
  // request for that one playlist. A name the server does not have gives JSON null, which is how a
  // test sees that a playlist was deleted.
  json playlist_named(const std::string& name) {
    const json all = answer("anna", "getPlaylists", "", "playlists");
    for (const auto& p : all["playlist"]) {
      if (p["name"] == name) return answer("anna", "getPlaylist", "id=" + p["id"].get<std::string>(), "playlist");
    }
    return nullptr;
  }

  // The database and the client are made by functions that can fail, so both stay empty until
  // SetUp has checked the results.
  std::optional<library::LibraryDb> desk_;
  remote::ServerEntry entry_;
  std::optional<remote::RemoteClient> client_;
  std::vector<std::string> complaints_;
};

TEST_F(MirrorFromRealServer, SyncFillsTheMirrorAndKeepsIdsOnTheNextOne) {
  const std::size_t songs = server_songs_of_anna();
  // With an empty server the comparisons below would hold without showing anything.
  ASSERT_GT(songs, 3u);
  const auto first = sync();
  EXPECT_EQ(first.added, songs);
  EXPECT_EQ(first.skipped, 0u);
  auto mirrors = desk_->mirrors();
  ASSERT_TRUE(mirrors);
  ASSERT_EQ(mirrors->size(), 1u);
  EXPECT_EQ((*mirrors)[0].server, "home");
  EXPECT_EQ((*mirrors)[0].tracks, static_cast<std::int64_t>(songs));
  EXPECT_EQ(desk_scalar("SELECT COUNT(*) FROM remote_tracks"), static_cast<std::int64_t>(songs));
  const auto before = desk_tracks();

  // The lookups tie a mirror file back to the server's song.
  const auto dawn = desk_->remote_id_of_track(mirrored("Dawn"));
  ASSERT_TRUE(dawn && *dawn);
  EXPECT_EQ((*dawn)->remote_id, song_id("Dawn"));
  EXPECT_EQ((*dawn)->server, "home");
  // The unknown id stands in the middle on purpose of the check: it is left out without failing
  // the call, and the two files come back in the order asked, Noon before Dawn.
  const std::vector<std::string> ids{song_id("Noon"), "no-such-song", song_id("Dawn")};
  auto files = desk_->file_of_remote_song("home", ids);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<fs::path>{mirrored("Noon"), mirrored("Dawn")}));

  const auto second = sync();
  // Nothing changed on the server, so all songs fall into one count and the others stay 0. The
  // comparison of desk_tracks() then shows that ids and added_at were kept too.
  EXPECT_EQ(second, (library::MirrorCounts{0, songs, 0, 0}));
  EXPECT_EQ(desk_tracks(), before);
}

TEST_F(MirrorFromRealServer, StarsAndPlaysReachTheServerAfterAFlush) {
  sync();
  const fs::path dawn = mirrored("Dawn");
  auto starred = desk_->set_starred(library::UserId::LOCAL, library::StarredItem::track(dawn), true);
  ASSERT_TRUE(starred && *starred);
  auto album = desk_->set_starred(library::UserId::LOCAL,
                                  library::StarredItem::album("home", "The Beatniks", "Second Wind"), true);
  ASSERT_TRUE(album && *album);
  // Both plays may fall into the same second, and still each has to be queued as a play of its
  // own.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(library::record_play(*desk_, library::UserId::LOCAL, dawn, library::now_secs()));
  // One star for the track, one for the album and two plays make 4 rows.
  EXPECT_EQ(desk_scalar("SELECT COUNT(*) FROM remote_outbox WHERE sent_at IS NULL"), 4);

  // Before the flush the merge keeps the local state of what waits.
  sync();
  // The server has been told of no play yet, so a merge that simply took its numbers would lose
  // the 2 local ones.
  EXPECT_EQ(desk_scalar("SELECT count FROM plays WHERE rel_path LIKE '%Dawn%'"), 2);
  EXPECT_EQ(desk_scalar("SELECT COUNT(*) FROM favorites WHERE kind = 'album' AND server = 'home'"), 1);

  const auto pass = flush();
  EXPECT_TRUE(pass.complete);
  EXPECT_EQ(pass.sent, 4u);
  EXPECT_TRUE(complaints_.empty());
  // Sent rows are told apart by sent_at, so the check is for rows without one and not for an empty
  // table.
  EXPECT_EQ(desk_scalar("SELECT COUNT(*) FROM remote_outbox WHERE sent_at IS NULL"), 0);

  const json stars = answer("anna", "getStarred2", "", "starred2");
  ASSERT_EQ(stars["song"].size(), 1u);
  EXPECT_EQ(stars["song"][0]["id"], song_id("Dawn"));
  ASSERT_EQ(stars["album"].size(), 1u);
  EXPECT_EQ(stars["album"][0]["name"], "Second Wind");
  // The plays are checked by their effect: the album at the head of the server's most frequent
  // ones.
  const json frequent = answer("anna", "getAlbumList2", "type=frequent", "albumList2");
  ASSERT_GE(frequent["album"].size(), 1u);
  EXPECT_EQ(frequent["album"][0]["name"], "First Light");

  // The next sync reads the plays back from the server: counted once.
  sync();
  // The server now reports the same 2 plays the desktop sent. Adding them to the local count would
  // give 4.
  EXPECT_EQ(desk_scalar("SELECT count FROM plays WHERE rel_path LIKE '%Dawn%'"), 2);
  EXPECT_EQ(desk_scalar("SELECT COUNT(*) FROM favorites WHERE kind = 'track'"), 1);
}

TEST_F(MirrorFromRealServer, PlaylistsGoBothWays) {
  sync();
  const json made = call("anna", "createPlaylist", "name=Road&songId=" + song_id("Dawn") + "&songId=" + song_id("Noon"));
  ASSERT_EQ(made["status"], "ok") << made.dump();
  sync();
  auto stmt = desk_->prepare_uncached("SELECT id FROM playlists WHERE server = 'home' AND name = 'Road'");
  ASSERT_TRUE(*stmt->step());
  const std::int64_t road = *stmt->i64(0);
  // Drops the statement, which was stepped to a row but not to its end, so that no read is left
  // open on the database during the writes below.
  stmt = {};
  auto entries = desk_->playlist_for_sending(road);
  ASSERT_TRUE(entries && *entries);
  // The order of the songId parameters is the order of the playlist, and it has to survive the
  // sync.
  EXPECT_EQ((*entries)->song_ids, (std::vector<std::string>{song_id("Dawn"), song_id("Noon")}));

  // An edit and a rename on the desktop reach the server.
  const std::vector<fs::path> add{mirrored("Breeze")};
  auto left_out = desk_->append_playlist_files(road, add);
  ASSERT_TRUE(left_out);
  EXPECT_EQ(*left_out, 0u);
  // Positions count from 0 and apply to the list as it is after the append: Dawn, Noon, Breeze
  // loses Dawn and leaves Noon, Breeze, which is what the server must hold after the flush.
  const std::vector<std::int64_t> first{0};
  ASSERT_TRUE(desk_->remove_playlist_positions(road, first));
  auto renamed = desk_->rename_playlist(road, "Road Trip");
  ASSERT_TRUE(renamed);
  // A sync before the flush keeps the local edit.
  sync();
  entries = desk_->playlist_for_sending(road);
  ASSERT_TRUE(entries && *entries);
  EXPECT_EQ((*entries)->name, "Road Trip");
  // The append, the removal and the rename are three edits of one playlist but go out as a single
  // save of its present state.
  EXPECT_EQ(flush().sent, 1u);
  EXPECT_TRUE(complaints_.empty()) << complaints_.front();
  json server_copy = playlist_named("Road Trip");
  ASSERT_TRUE(server_copy.is_object());
  ASSERT_EQ(server_copy["entry"].size(), 2u);
  EXPECT_EQ(server_copy["entry"][0]["id"], song_id("Noon"));
  EXPECT_EQ(server_copy["entry"][1]["id"], song_id("Breeze"));

  // A playlist made on the desktop from the server's songs is created there.
  const std::vector<fs::path> mine{mirrored("One"), mirrored("Two")};
  // No server is named here; the files lie in the mirror of "home", and that is enough for the
  // playlist to be sent there.
  auto created = desk_->create_playlist_from_files("Hits", mine);
  ASSERT_TRUE(created);
  flush();
  server_copy = playlist_named("Hits");
  ASSERT_TRUE(server_copy.is_object());
  EXPECT_EQ(server_copy["entry"].size(), 2u);
  sync();
  // The sync meets a playlist on the server that the desktop itself created. It has to be matched
  // with the local one, or there would be two called "Hits".
  EXPECT_EQ(desk_scalar("SELECT COUNT(*) FROM playlists WHERE name = 'Hits'"), 1);

  // A delete on the desktop reaches the server.
  ASSERT_TRUE(desk_->delete_playlist_noting_server(road));
  sync();  // before the flush, the server's copy does not come back
  EXPECT_EQ(desk_scalar("SELECT COUNT(*) FROM playlists WHERE name = 'Road Trip'"), 0);
  flush();
  // The delete was still queued during the sync above; only this flush takes the playlist off the
  // server.
  EXPECT_TRUE(playlist_named("Road Trip").is_null());
  EXPECT_TRUE(complaints_.empty());
}

// A song removed on the server makes it refuse the next save with code 70,
// as it refuses a save to a deleted playlist; the playlist is still there,
// so it is saved to the same id without that song and never doubled.
TEST_F(MirrorFromRealServer, ASaveAfterASongWasRemovedOnTheServerKeepsOnePlaylist) {
  sync();
  const std::vector<fs::path> songs{mirrored("One"), mirrored("Two"), mirrored("Dawn")};
  auto created = desk_->create_playlist_from_files("Road Mix", songs);
  ASSERT_TRUE(created);
  EXPECT_EQ(flush().sent, 1u);
  const json first = playlist_named("Road Mix");
  ASSERT_TRUE(first.is_object());
  // Kept to show later that the save went to this same playlist and not to a new one.
  const std::string remote_id = first["id"];
  ASSERT_EQ(first["entry"].size(), 3u);

  {
    // The row is deleted straight in the server's database and no sync follows, so the desktop
    // still counts "Two" among the playlist's songs when it sends the next save.
    std::lock_guard lock(db_mutex());
    auto gone = db().prepare_uncached("DELETE FROM tracks WHERE id = ?1");
    ASSERT_TRUE(gone && gone->bind(1, static_cast<std::int64_t>(std::stoll(song_id("Two")))) && gone->run());
  }
  // The rename is there to queue another save.
  ASSERT_TRUE(desk_->rename_playlist(created->id, "Road Mix 2"));
  const auto pass = flush();
  // The refused attempt and the one that succeeds count as one sent item, and the refusal is not
  // reported as a complaint.
  EXPECT_EQ(pass.sent, 1u);
  EXPECT_TRUE(complaints_.empty()) << complaints_.front();
  auto pending = desk_->pending_outbox();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  auto sent = desk_->playlist_for_sending(created->id);
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ((*sent)->remote_id, remote_id);

  const json all = answer("anna", "getPlaylists", "", "playlists");
  // A save that had fallen back to creating the playlist would show up here as a second one.
  ASSERT_EQ(all["playlist"].size(), 1u) << all.dump();
  const json now = playlist_named("Road Mix 2");
  ASSERT_TRUE(now.is_object());
  EXPECT_EQ(now["id"], remote_id);
  ASSERT_EQ(now["entry"].size(), 2u);
  // The remaining songs keep their order: One, Two, Dawn becomes One, Dawn.
  EXPECT_EQ(now["entry"][0]["id"], song_id("One"));
  EXPECT_EQ(now["entry"][1]["id"], song_id("Dawn"));

  sync();
  EXPECT_EQ(desk_scalar("SELECT COUNT(*) FROM playlists WHERE server = 'home'"), 1);
  EXPECT_EQ(desk_scalar("SELECT COUNT(*) FROM playlists WHERE name LIKE 'Road Mix%'"), 1);
}

// Checks that a pass removes from the outbox only what it really sent. The playlist is edited
// again while its save is on the way, so one save is done and one must stay pending.
TEST(MirrorOutboxPass, ASaveQueuedDuringASendIsKept) {
  TempDir tmp;
  auto opened = library::open_db(tmp / "library.db");
  ASSERT_TRUE(opened);
  library::LibraryDb& db = opened->db;
  auto id = db.create_playlist(library::UserId::LOCAL, "Mix", {});
  ASSERT_TRUE(id);
  // Ties the playlist to "home" without a remote_id, the state of a playlist that the server does
  // not have yet.
  auto set = db.prepare_uncached("UPDATE playlists SET server = 'home' WHERE id = ?1");
  ASSERT_TRUE(set->bind(1, *id) && set->run());
  set = {};
  ASSERT_TRUE(db.note_playlist_changed(*id));

  StandIn stand_in;
  // The script runs while send_outbox waits for the answer, so it writes through a connection of
  // its own. Its EXPECT also needs the pass to hold no write lock on the database during the
  // request.
  stand_in.answer([&](const tavro::server::Request&) {
    // The user edits the playlist while the server takes its time.
    auto other = library::open_db(tmp / "library.db");
    EXPECT_TRUE(other && other->db.note_playlist_changed(*id));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tavro::server::Response r;
    r.status = 200;
    r.content_type = "application/json";
    r.body = R"({"subsonic-response":{"status":"ok","version":"1.16.1","playlist":{"id":"p1"}}})";
    return r;
  });
  const remote::ServerEntry entry{"home", stand_in.address(), "k", std::nullopt};
  const std::vector<remote::ServerEntry> servers{entry};
  auto pass = remote::send_outbox(db, remote::clients_of(servers), [](const std::string&) {});
  EXPECT_EQ(pass.sent, 1u);
  auto pending = db.pending_outbox();
  ASSERT_TRUE(pending);
  // A pass that cleared the playlist's entry after sending, without looking whether it was queued
  // again meanwhile, would leave 0 here and lose the edit.
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].action, library::OutboxAction::PlaylistSave);
  auto out = db.playlist_for_sending(*id);
  ASSERT_TRUE(out && *out);
  // The id from the answer is stored even though a newer edit is waiting.
  EXPECT_EQ((*out)->remote_id, "p1");

  // The next pass sends it; the server's copy no longer needs creating.
  pass = remote::send_outbox(db, remote::clients_of(servers), [](const std::string&) {});
  // The script queues another edit during this pass as well, so the outbox is not expected to be
  // empty afterwards.
  EXPECT_EQ(pass.sent, 1u);
  EXPECT_GE(stand_in.requests().size(), 2u);
}

TEST(MirrorListing, AServerThatIgnoresTheOffsetEndsTheListing) {
  std::string songs;
  // Builds 500 entries such as {"id":"0","path":"a/0.mp3","title":"t"}, separated by commas.
  for (int i = 0; i < 500; ++i) {
    if (i) songs += ',';
    songs += R"({"id":")" + std::to_string(i) + R"(","path":"a/)" + std::to_string(i) + R"(.mp3","title":"t"})";
  }
  StandIn stand_in;
  stand_in.answer_ok(R"("searchResult3":{"song":[)" + songs + "]}");
  const auto got = stand_in.client().list_songs();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, remote::RemoteErrorKind::NotUnderstood);
  EXPECT_EQ(stand_in.requests().size(), 2u);
}

// Ids given as numbers are read as a song's id is: a playlist left out
// would be taken for one deleted on the server.
TEST(MirrorListing, PlaylistIdsAndEntriesMayBeNumbers) {
  StandIn stand_in;
  stand_in.answer([](const tavro::server::Request& r) {
    tavro::server::Response out;
    out.content_type = "application/json";
    const std::string query = r.query.value_or("");
    std::string inner;
    if (r.path == "/rest/getPlaylists") {
      // 7 is read as "7" and "8" stays as it is, while true and 1.5 are no ids and are passed
      // over, so only two playlists are asked for.
      inner = R"("playlists":{"playlist":[{"id":7},{"id":"8"},{"id":true},{"id":1.5}]})";
    } else if (query.ends_with("id=7")) {
      // The last id is the largest unsigned 64-bit number. It would come out wrong if read as a
      // signed integer or a double. The null entry is dropped and the others keep their order.
      inner = R"("playlist":{"name":"Seven","entry":[{"id":11},{"id":"12"},{"id":null},{"id":18446744073709551615}]})";
    } else {
      inner = R"("playlist":{"name":"Eight","entry":[]})";
    }
    out.body = R"({"subsonic-response":{"status":"ok","version":"1.16.1",)" + inner + "}}";
    return out;
  });
  const auto got = stand_in.client().playlists();
  ASSERT_TRUE(got) << remote::to_string(got.error());
  const std::vector<remote::RemotePlaylist> expected = {
      {"7", "Seven", {"11", "12", "18446744073709551615"}},
      {"8", "Eight", {}},
  };
  EXPECT_EQ(*got, expected);
}

// The server finds no song of a large playlist save ("not found") but each
// one asked for alone: the asks stop at their bound and the save fails, to
// be tried on a later pass.
TEST(MirrorOutboxPass, AResaveAsksForBoundedlyManySongs) {
  TempDir tmp;
  auto opened = library::open_db(tmp / "library.db");
  ASSERT_TRUE(opened);
  library::LibraryDb& db = opened->db;
  std::vector<remote::RemoteSong> songs;
  // The loop runs up to and including the bound, which gives one song more than may be asked for.
  for (std::size_t i = 0; i <= remote::missing_song_asks; ++i) {
    remote::RemoteSong song;
    song.id = "s" + std::to_string(i);
    song.path = "a/" + std::to_string(i) + ".mp3";
    song.title = "t";
    songs.push_back(std::move(song));
  }
  fs::create_directories(tmp / "cache");
  // The mirror is filled from the list made above, so no server is needed until the outbox is
  // sent.
  ASSERT_TRUE(db.replace_mirror("home", tmp / "cache", songs));
  std::vector<std::int64_t> tracks;
  {
    auto stmt = db.prepare_uncached(
        "SELECT t.id FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE l.server = 'home' ORDER BY t.id");
    ASSERT_TRUE(stmt);
    while (*stmt->step()) tracks.push_back(*stmt->i64(0));
  }
  ASSERT_EQ(tracks.size(), songs.size());
  auto id = db.create_playlist(library::UserId::LOCAL, "Big", tracks);
  ASSERT_TRUE(id);
  {
    // With a remote_id the playlist counts as one the server already has, so the pass saves to
    // "p1" again instead of creating it.
    auto set = db.prepare_uncached("UPDATE playlists SET server = 'home', remote_id = 'p1' WHERE id = ?1");
    ASSERT_TRUE(set->bind(1, *id) && set->run());
  }
  ASSERT_TRUE(db.note_playlist_changed(*id));

  StandIn stand_in;
  stand_in.answer([](const tavro::server::Request& r) {
    tavro::server::Response out;
    out.content_type = "application/json";
    // Whatever is not matched below, the save included, fails with code 70. getPlaylist says that
    // the playlist exists, and getSong finds each song, so the search never meets a missing one
    // and could go through the whole playlist.
    std::string inner = R"("status":"failed","error":{"code":70,"message":"song not found"})";
    if (r.path == "/rest/getSong") inner = R"("status":"ok","song":{"id":"x"})";
    if (r.path == "/rest/getPlaylist") inner = R"("status":"ok","playlist":{"id":"p1","name":"Big","entry":[]})";
    out.body = R"({"subsonic-response":{"version":"1.16.1",)" + inner + "}}";
    return out;
  });
  const std::vector<remote::ServerEntry> servers{{"home", stand_in.address(), "k", std::nullopt}};
  std::vector<std::string> said;
  const auto pass = remote::send_outbox(db, remote::clients_of(servers), [&](const std::string& line) { said.push_back(line); });
  EXPECT_EQ(pass.sent, 0u);
  std::size_t asked = 0;
  // The comparison adds 1 for a getSong request and 0 for another.
  for (const auto& request : stand_in.requests()) asked += request.path == "/rest/getSong";
  EXPECT_EQ(asked, remote::missing_song_asks);
  // One line for the whole playlist, not one for each song asked about.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "tavro: cannot send a playlist to home: the server's answer was not understood: more than 1000 "
                     "songs of the playlist to look for");
  auto pending = db.pending_outbox();
  ASSERT_TRUE(pending);
  // The failed save stays queued.
  EXPECT_EQ(pending->size(), 1u);
}

}  // namespace
}  // namespace tavro_test
