// "tavro-fetch" against the real server on 127.0.0.1 over the API tests'
// library: a mirrored song downloaded into the song cache, and the outbox
// reaching the server.

#include "fetch_fixture.h"
#include "music_fixture.h"

#include "library/remote_rows.h"
#include "remote/client.h"

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace gui = tavro::gui;
namespace fetch = tavro::gui::fetch;
namespace msg = tavro::gui::msg;
using tavro_core::library::OutboxAction;
using namespace std::chrono_literals;

class FetchFromServer : public MusicServer, public FetchDesk {
 protected:
  void SetUp() override {
    MusicServer::SetUp();
    if (HasFatalFailure()) return;
    auto client = tavro_core::remote::RemoteClient::create(home());
    ASSERT_TRUE(client);
    auto songs = client->list_songs();
    ASSERT_TRUE(songs) << tavro_core::remote::to_string(songs.error());
    songs_ = std::move(*songs);
    mirror("home", songs_);
  }

  tavro_core::remote::ServerEntry home() const { return {"home", server_->url(""), keys_.at("anna"), std::nullopt}; }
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

  std::vector<tavro_core::remote::RemoteSong> songs_;
};

TEST_F(FetchFromServer, AMirroredSongIsDownloadedWhole) {
  const auto& dawn = listed_song("Dawn");
  const fs::path path = song_path("home", dawn.path);
  want({path});
  RunningLoop loop(state({home()}));
  const auto done = await<msg::SongDownloaded>(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->path, path);
  EXPECT_FALSE(done->error.has_value()) << *done->error;
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), dawn.size);
  EXPECT_FALSE(fs::exists(path.string() + ".part"));
  loop.finish();
  for (const auto& line : lines_.all()) EXPECT_EQ(line.find(keys_.at("anna")), std::string::npos) << line;
}

TEST_F(FetchFromServer, StarsUnstarsAndPlaysReachTheServerAndAGoneSongIsMarkedSent) {
  const std::string dawn = song_id("Dawn");
  const std::string noon = song_id("Noon");
  enqueue(OutboxAction::Star, dawn);
  enqueue(OutboxAction::Star, noon);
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
  gui::workers::handle_fetch_command(s, fetch::FlushOutbox{});
  ASSERT_TRUE(s.outbox_due);
  gui::workers::outbox_pass(s);

  const auto starred = answer("anna", "getStarred2", "", "starred2");
  std::vector<std::string> ids;
  for (const auto& song : starred.value("song", nlohmann::json::array())) ids.push_back(song.value("id", ""));
  EXPECT_EQ(ids, std::vector<std::string>{dawn});
  const auto song = answer("anna", "getSong", "id=" + dawn, "song");
  EXPECT_EQ(song.value("playCount", 0), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox WHERE server = 'home' AND sent_at IS NULL"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_outbox WHERE server = 'down' AND sent_at IS NULL"), 2);
  EXPECT_EQ(lines_.count("tavro: cannot send to down: cannot reach the server"), 1u);
  EXPECT_EQ(lines_.all().size(), 1u);
  for (const auto& line : lines_.all()) EXPECT_EQ(line.find(keys_.at("anna")), std::string::npos) << line;
}

}  // namespace
}  // namespace tavro_test
