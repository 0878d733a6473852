// "tavro-fetch" against the real server on 127.0.0.1 over the API tests'
// library: a mirrored song downloaded into the song cache, and the outbox
// reaching the server, its playlists and its purge of old rows.

#include "fetch_fixture.h"
#include "music_fixture.h"
#include "stand_in.h"

#include "library/db/remote_rows.h"
#include "library/users/playlists.h"
#include "remote/client.h"

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace gui = tavro::gui;
namespace fetch = tavro::gui::fetch;
namespace msg = tavro::gui::msg;
using tavro_core::library::OutboxAction;
using namespace std::chrono_literals;

// Joins the real server to a desktop that mirrors its songs under the name "home". The mirror, the
// queued actions and both server entries use that name, so a test chooses between the direct way
// and the relay just by the entry it gives to state().
class FetchFromServer : public MusicServer, public FetchDesk {
 protected:
  void SetUp() override {
    MusicServer::SetUp();
    // A failed ASSERT in the base's SetUp returns from that function alone; without this check the
    // set-up would go on with a server that may not be there.
    if (HasFatalFailure()) return;
    auto client = tavro_core::remote::RemoteClient::create(home());
    ASSERT_TRUE(client);
    auto songs = client->list_songs();
    ASSERT_TRUE(songs) << tavro_core::remote::to_string(songs.error());
    songs_ = std::move(*songs);
    // The mirror takes the ids and paths from the server's own listing, so a mirrored song and the
    // server's song agree.
    mirror("home", songs_);
  }

  tavro_core::remote::ServerEntry home() const { return {"home", server_->url(""), keys_.at("anna"), std::nullopt}; }
  // Returns a reference into songs_, which stays valid because the list is filled once in SetUp.
  // An unknown title throws, as there is nothing to refer to.
  const tavro_core::remote::RemoteSong& listed_song(const std::string& title) const {
    for (const auto& s : songs_) {
      if (s.title == title) return s;
    }
    throw std::runtime_error("no song " + title);
  }
  void enqueue(OutboxAction action, const std::string& target) {
    auto opened = tavro_core::library::open_db(FetchDesk::tmp_ / "library.db");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->db.enqueue_remote_action("home", action, target, 1700000000));
  }

  // Polls `done` for up to 20 s.
  static bool eventually(const std::function<bool()>& done) {
    // 2000 rounds of 10 ms make the 20 s, plus the time the checks take. The check after the loop
    // catches a condition that came true during the last sleep.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  // Counts the waiting rows of all servers together; a test with a second server has to filter by
  // name itself.
  std::int64_t unsent() { return scalar("SELECT COUNT(*) FROM remote_outbox WHERE sent_at IS NULL"); }
  // The server's playlists of anna with this name: their ids.
  std::vector<std::string> server_playlists(const std::string& name) {
    std::vector<std::string> ids;
    const auto all = answer("anna", "getPlaylists", "", "playlists");
    // The empty array stands in when the answer has no "playlist" member, so a user without
    // playlists gives an empty list.
    for (const auto& p : all.value("playlist", nlohmann::json::array())) {
      if (p.value("name", "") == name) ids.push_back(p.value("id", ""));
    }
    return ids;
  }
  std::optional<std::string> remote_id_of(std::int64_t playlist) {
    auto opened = tavro_core::library::open_db(FetchDesk::tmp_ / "library.db");
    EXPECT_TRUE(opened);
    auto out = opened->db.playlist_for_sending(playlist);
    EXPECT_TRUE(out && *out);
    return out && *out ? (*out)->remote_id : std::nullopt;
  }
  // Opens a connection of its own, so the relay's hook can call it while the loop is in the middle
  // of a request.
  void changed(std::int64_t playlist) {
    auto opened = tavro_core::library::open_db(FetchDesk::tmp_ / "library.db");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->db.note_playlist_changed(playlist));
  }

  std::vector<tavro_core::remote::RemoteSong> songs_;
};

// A stand-in in front of the real server: it passes every API call on and
// hands back the server's answer, counting the calls; `before` runs ahead
// of each one.
class Relay {
 public:
  explicit Relay(std::string server_address) : server_(std::move(server_address)) {
    stand_in_.answer([this](const tavro::server::Request& r) {
      std::function<void(const std::string&)> before;
      {
        // The hook is copied under the lock and run after it is released. A hook may sleep, and
        // holding the lock meanwhile would block other requests and before().
        std::lock_guard lock(mutex_);
        before = before_;
      }
      if (before) before(r.param);
      HttpClient client;
      // The query goes on as it came, key included, so the real server sees the same user and
      // arguments as in a direct call.
      const HttpAnswer a = client.get(server_ + "/rest/" + r.param + "?" + r.query.value_or(""));
      tavro::server::Response out;
      out.status = static_cast<unsigned>(a.status);
      out.content_type = a.headers.contains("content-type") ? a.headers.at("content-type") : "application/json";
      out.body = a.body;
      return out;
    });
  }
  void before(std::function<void(const std::string& method)> hook) {
    std::lock_guard lock(mutex_);
    before_ = std::move(hook);
  }
  std::size_t calls(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& r : stand_in_.requests()) n += r.param == method ? 1 : 0;
    return n;
  }
  std::vector<tavro::server::Request> requests() const { return stand_in_.requests(); }
  tavro_core::remote::ServerEntry entry(const std::string& key) const {
    return {"home", stand_in_.address(), key, std::nullopt};
  }

 private:
  std::string server_;
  mutable std::mutex mutex_;  // protects before_
  std::function<void(const std::string&)> before_;
  // Declared last so that it is destroyed first: its handler uses the address, the mutex and the
  // hook above.
  StandIn stand_in_;
};

TEST_F(FetchFromServer, AMirroredSongIsDownloadedWhole) {
  const auto& dawn = listed_song("Dawn");
  const fs::path path = song_path("home", dawn.path);
  // Set before the loop starts, so the song is already wanted when the loop first looks.
  want({path});
  RunningLoop loop(state({home()}));
  const auto done = await<msg::SongDownloaded>(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->path, path);
  EXPECT_FALSE(done->error.has_value()) << *done->error;
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), dawn.size);
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two whole
  // songs.
  EXPECT_TRUE(read_file(path) == raw("anna", "download", "id=" + dawn.id).body) << "other bytes than the server's";
  EXPECT_FALSE(fs::exists(path.string() + ".part"));
  // Ends the loop before the lines are read, so no later line can escape the check for the key.
  loop.finish();
  for (const auto& line : lines_.all()) EXPECT_EQ(line.find(keys_.at("anna")), std::string::npos) << line;
}

TEST_F(FetchFromServer, StarsUnstarsAndPlaysReachTheServerAndAGoneSongIsMarkedSent) {
  const std::string dawn = song_id("Dawn");
  const std::string noon = song_id("Noon");
  enqueue(OutboxAction::Star, dawn);
  enqueue(OutboxAction::Star, noon);
  // The order matters: this must reach the server after the star of the same song, or Noon would
  // stay starred.
  enqueue(OutboxAction::Unstar, noon);
  enqueue(OutboxAction::Play, dawn);
  enqueue(OutboxAction::Play, "999999");  // the server has no such song (code 70)

  // Two servers, the first unreachable: its rows stay, one line says why.
  auto s = state({{"down", "http://127.0.0.1:9", "key", std::nullopt}, home()});
  {
    auto opened = tavro_core::library::open_db(FetchDesk::tmp_ / "library.db");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->db.enqueue_remote_action("down", OutboxAction::Star, "1", 1));
    ASSERT_TRUE(opened->db.enqueue_remote_action("down", OutboxAction::Star, "2", 1));
  }
  // No thread runs in this test. The command leaves outbox_due set and the pass is called by hand,
  // so its effects can be checked right after it returns.
  gui::workers::handle_fetch_command(s, fetch::FlushOutbox{});
  ASSERT_TRUE(s.outbox_due);
  gui::workers::outbox_pass(s);

  const auto starred = answer("anna", "getStarred2", "", "starred2");
  std::vector<std::string> ids;
  for (const auto& song : starred.value("song", nlohmann::json::array())) ids.push_back(song.value("id", ""));
  // Dawn alone is left, which shows that both rows for Noon were sent and in the order they were
  // queued.
  EXPECT_EQ(ids, std::vector<std::string>{dawn});
  const auto song = answer("anna", "getSong", "id=" + dawn, "song");
  EXPECT_EQ(song.value("playCount", 0), 1);
  // This includes the play of the song the server lacks. Such a row can never succeed, so it has
  // to count as sent or each pass would try it again.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox WHERE server = 'home' AND sent_at IS NULL"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox WHERE server = 'down' AND sent_at IS NULL"), 2);
  EXPECT_EQ(lines_.count("tavro: cannot send to down: cannot reach the server"), 1u);
  // The one line is the unreachable server's, so the two waiting rows give one line between them
  // and the missing song gives none.
  EXPECT_EQ(lines_.all().size(), 1u);
  for (const auto& line : lines_.all()) EXPECT_EQ(line.find(keys_.at("anna")), std::string::npos) << line;
}

TEST_F(FetchFromServer, APlaylistsSavesGoAsOneAndOneDeletedOnTheServerIsMadeAgain) {
  Relay relay(server_->url(""));
  std::int64_t road = 0;
  {
    auto opened = tavro_core::library::open_db(FetchDesk::tmp_ / "library.db");
    ASSERT_TRUE(opened);
    const std::vector<fs::path> files{song_path("home", listed_song("Dawn").path),
                                      song_path("home", listed_song("Noon").path)};
    auto made = opened->db.create_playlist_from_files("Road", files);
    ASSERT_TRUE(made);
    road = made->id;
    ASSERT_TRUE(opened->db.note_playlist_changed(road));
    ASSERT_TRUE(opened->db.note_playlist_changed(road));
  }
  // Creating the playlist queued one save and the two notes queued one each: 1 + 2 = 3.
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox WHERE action = 'playlist_save' AND sent_at IS NULL"), 3);

  RunningLoop loop(state({relay.entry(keys_.at("anna"))}));  // a pass at start
  ASSERT_TRUE(eventually([&] { return unsent() == 0; })) << unsent() << " rows left";
  // Three rows went out as one call, because a save sends the playlist as it is now and not each
  // single change.
  EXPECT_EQ(relay.calls("createPlaylist"), 1u);
  const auto first = server_playlists("Road");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(remote_id_of(road), first[0]);
  const auto copy = answer("anna", "getPlaylist", "id=" + first[0], "playlist");
  ASSERT_EQ(copy.value("entry", nlohmann::json::array()).size(), 2u);
  // The entries keep the order of the files given above, Dawn before Noon.
  EXPECT_EQ(copy["entry"][0].value("id", ""), song_id("Dawn"));

  // Deleted on the server, then changed here: the pass forgets the old id
  // and keeps the row; the next pass makes the playlist again by name.
  ASSERT_EQ(call("anna", "deletePlaylist", "id=" + first[0])["status"], "ok");
  changed(road);
  loop.send(fetch::FlushOutbox{});
  // The id disappearing is the sign that the pass has met the server's refusal. Waiting for an
  // empty outbox would fail here, since the row stays.
  ASSERT_TRUE(eventually([&] { return !remote_id_of(road).has_value(); }));
  EXPECT_EQ(unsent(), 1);
  EXPECT_TRUE(server_playlists("Road").empty());
  loop.send(fetch::FlushOutbox{});
  ASSERT_TRUE(eventually([&] { return unsent() == 0; }));
  const auto again = server_playlists("Road");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], first[0]);
  EXPECT_EQ(remote_id_of(road), again[0]);
  EXPECT_EQ(answer("anna", "getPlaylist", "id=" + again[0], "playlist").value("songCount", 0), 2);
  loop.finish();
  // One call for the first save, one refused for the deleted playlist and one that made it again.
  EXPECT_EQ(relay.calls("createPlaylist"), 3u);
  // The refused save is handled without a line, since the next pass can put it right.
  EXPECT_TRUE(lines_.all().empty()) << lines_.all().front();
}

TEST_F(FetchFromServer, ASaveQueuedWhileTheServerAnswersGoesInTheNextPass) {
  Relay relay(server_->url(""));
  std::int64_t mix = 0;
  {
    auto opened = tavro_core::library::open_db(FetchDesk::tmp_ / "library.db");
    ASSERT_TRUE(opened);
    const std::vector<fs::path> files{song_path("home", listed_song("Dawn").path)};
    auto made = opened->db.create_playlist_from_files("Mix", files);
    ASSERT_TRUE(made);
    mix = made->id;
  }
  // The user changes the playlist again while the first save is under way.
  std::atomic<bool> once{false};
  relay.before([&](const std::string& method) {
    // exchange() returns false just once, so the change is queued during the first save alone.
    // Without that, each save would queue another and the outbox would never empty. Calls to other
    // methods return before they touch the flag.
    if (method != "createPlaylist" || once.exchange(true)) return;
    changed(mix);
    std::this_thread::sleep_for(200ms);
  });
  // The hook has to be in place by now, because the loop makes a pass as it starts.
  RunningLoop loop(state({relay.entry(keys_.at("anna"))}));
  ASSERT_TRUE(eventually([&] { return relay.calls("createPlaylist") == 1 && remote_id_of(mix).has_value(); }));
  // One row is sent, the one that was there when the save began. If the pass marked all rows of
  // the playlist, the change made meanwhile would be lost.
  ASSERT_TRUE(eventually([&] { return scalar("SELECT COUNT(*) FROM remote_outbox WHERE sent_at IS NOT NULL") == 1; }));
  EXPECT_EQ(unsent(), 1);  // the save queued meanwhile waits
  loop.send(fetch::FlushOutbox{});
  ASSERT_TRUE(eventually([&] { return unsent() == 0; }));
  ASSERT_EQ(relay.calls("createPlaylist"), 2u);
  // The second save overwrites the playlist the first one made.
  const auto saves = relay.requests();
  const std::string id = *remote_id_of(mix);
  EXPECT_NE(saves.back().query.value_or("").find("playlistId=" + id), std::string::npos) << *saves.back().query;
  // One playlist with the same id: the second save made no copy beside the first.
  EXPECT_EQ(server_playlists("Mix"), std::vector<std::string>{id});
}

TEST_F(FetchFromServer, APassThatEndsPurgesRowsSentMoreThanADayAgo) {
  const std::int64_t now = tavro_core::library::now_secs();
  {
    auto opened = tavro_core::library::open_db(FetchDesk::tmp_ / "library.db");
    ASSERT_TRUE(opened);
    auto& db = opened->db;
    // Gives the pass something to send, so an empty outbox shows below that the pass has done its
    // work.
    ASSERT_TRUE(db.enqueue_remote_action("home", OutboxAction::Star, song_id("Dawn"), now));
    // Both rows were queued 25 hours ago (90000 s) and differ in sent_at alone: 23 hours is inside
    // the day and stays, 25 hours is past it and goes. A purge that went by the queued time would
    // remove both.
    auto old = db.prepare_uncached(
        "INSERT INTO remote_outbox (server, action, target, at, sent_at) VALUES "
        "('home', 'star', 'a23', ?1, ?2), ('home', 'star', 'a25', ?1, ?3)");
    ASSERT_TRUE(old && old->bind(1, now - 90000) && old->bind(2, now - 23 * 3600) && old->bind(3, now - 25 * 3600));
    ASSERT_TRUE(old->run());
  }
  RunningLoop loop(state({home()}));
  ASSERT_TRUE(eventually([&] { return unsent() == 0; }));
  // The star may be marked sent before the purge has run, so the rows are counted after the loop
  // has ended.
  loop.finish();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox WHERE target = 'a23'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox WHERE target = 'a25'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox"), 2);  // the star just sent stays too
  const auto starred = answer("anna", "getStarred2", "", "starred2");
  ASSERT_EQ(starred.value("song", nlohmann::json::array()).size(), 1u);
  EXPECT_TRUE(lines_.all().empty()) << lines_.all().front();
}

}  // namespace
}  // namespace tavro_test
