// The real program serving while its configuration is edited: a library
// whose path is written another way stays the same library.

#include "config/live.h"
#include "library/db/backup.h"
#include "library/db/db.h"
#include "library/db/libraries.h"
#include "library/db/users.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <set>
#include <string>

namespace tavro::server {
namespace {

namespace fs = std::filesystem;
namespace library = tavro_core::library;
using nlohmann::json;
using tavro_test::Child;
using tavro_test::TempDir;

using tavro_test::make_song;

// Steps shared by the tests, to be called in this order: write_config, make_key, start the
// program, started, then call. The port and the key are filled in on the way and each request
// needs both.
struct ReloadFixture {
  void write_config(const std::string& libraries) {
    // Replaces the whole file, so a test passes all the library tables it wants each time. Port 0
    // lets the system choose a free port, which started reads back from the log.
    tavro_test::write_file(tmp / "server.toml",
                           "[server]\nlisten = \"127.0.0.1:0\"\ndata_dir = \"data\"\n\n[backup]\nevery_hours = 0\n\n"
                           "[[users]]\nname = \"anna\"\nadmin = true\n\n" + libraries);
  }
  static std::string library(const std::string& id, const std::string& path) {
    // The path is put between the quotes unescaped, so it must hold no quote or backslash.
    return "[[libraries]]\nid = \"" + id + "\"\npath = \"" + path + "\"\nowner = \"anna\"\n\n";
  }

  // The account and its device key, as `tavro user` would make them.
  void make_key() {
    // Runs before the program starts and writes to the database file the same configuration leads
    // to. An ASSERT leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    auto live = tavro_core::config::LiveConfig::load(tmp / "server.toml");
    ASSERT_TRUE(live);
    auto db_path = tavro_core::backup::server_db_path(*(*live)->current(), tmp / "server.toml");
    ASSERT_TRUE(db_path);
    auto opened = library::open_db(*db_path);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(library::sync_server_accounts(opened->db, *(*live)->current()));
    auto made = library::users::create_key(opened->db, "anna", "phone");
    ASSERT_TRUE(made);
    key = made->key;
  }
  // Waits until `serve` listens and has scanned once.
  void started(Child& serve) {
    // The port can be read once this line is in the log, and songs can be asked for once the first
    // scan is done; skipping either wait would make the tests depend on timing.
    ASSERT_TRUE(serve.wait_for_err("listening on http://")) << serve.err();
    port = tavro_test::listening_port(serve.err());
    ASSERT_TRUE(serve.wait_for_err("index: scan done")) << serve.err();
  }

  json call(const std::string& method, const std::string& query = "") {
    // Values in the query are sent as given, so callers must pass text that needs no escaping.
    const auto answer = client.get("http://127.0.0.1:" + std::to_string(port) + "/rest/" + method + "?apiKey=" + key +
                                   "&f=json" + (query.empty() ? "" : "&" + query));
    EXPECT_EQ(answer.status, 200) << answer.curl_error;
    auto body = json::parse(answer.body, nullptr, false)["subsonic-response"];
    EXPECT_EQ(body["status"], "ok") << answer.body;
    return body;
  }
  // Asks for more songs than any of these libraries holds, so the random choice covers all of
  // them. The set drops the order, which makes two answers comparable.
  std::set<std::string> song_ids() {
    std::set<std::string> out;
    const json answer = call("getRandomSongs", "size=50");
    for (const auto& song : answer["randomSongs"]["song"]) out.insert(song["id"].get<std::string>());
    return out;
  }

  TempDir tmp;
  tavro_test::HttpClient client;
  std::uint16_t port = 0;
  std::string key;
};

TEST(LiveReload, AReSpelledLibraryPathKeepsItsSongsPlaysAndPlaylists) {
  ReloadFixture f;
  const fs::path music = f.tmp / "srv/music/anna";
  make_song(music / "a.flac", "Alpha");
  make_song(music / "b.flac", "Beta");
  f.write_config(ReloadFixture::library("anna", music.string()));
  ASSERT_NO_FATAL_FAILURE(f.make_key());
  // Declared after the fixture, so it is destroyed before the temporary folder it serves from.
  Child serve({"serve", "--config", (f.tmp / "server.toml").string()});
  ASSERT_NO_FATAL_FAILURE(f.started(serve));

  const auto songs = f.song_ids();
  ASSERT_EQ(songs.size(), 2u);
  // Which of the two songs this is does not matter; it carries the play and the playlist entry
  // followed through the reload.
  const std::string played = *songs.begin();
  f.call("scrobble", "id=" + played + "&submission=true");
  const auto made = f.call("createPlaylist", "name=Mix&songId=" + played);
  const std::string playlist = made["playlist"]["id"];
  const auto folders = f.call("getMusicFolders")["musicFolders"]["musicFolder"];
  ASSERT_EQ(folders.size(), 1u);

  // The same folder with a trailing and a doubled separator, and a second
  // library, so the reload is followed by a scan that shows it was synced.
  const fs::path more = f.tmp / "more";
  make_song(more / "c.flac", "Gamma");
  // Joined as plain text so that the doubled and the trailing separator reach the file as written.
  f.write_config(ReloadFixture::library("anna", f.tmp.path().string() + "/srv/music//anna/") +
                 ReloadFixture::library("more", more.string()));
  // The first "scan done" is the one started waited for. A second one means that the reload was
  // applied and the new library indexed, so the questions below see the new state.
  ASSERT_TRUE(tavro_test::wait_until([&] {
    const auto err = serve.err();
    std::size_t count = 0;
    for (auto at = err.find("index: scan done"); at != std::string::npos; at = err.find("index: scan done", at + 1)) {
      ++count;
    }
    return count >= 2;
  })) << serve.err();

  auto after = f.song_ids();
  EXPECT_EQ(after.size(), 3u);
  for (const auto& id : songs) EXPECT_TRUE(after.contains(id)) << id;
  // Exactly 1 shows that the play was kept and was not counted again.
  EXPECT_EQ(f.call("getSong", "id=" + played)["song"]["playCount"], 1);
  const auto entries = f.call("getPlaylist", "id=" + playlist)["playlist"]["entry"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["id"], played);
  const auto folders_after = f.call("getMusicFolders")["musicFolders"]["musicFolder"];
  ASSERT_EQ(folders_after.size(), 2u);
  EXPECT_EQ(folders_after[0]["id"], folders[0]["id"]);
  // Nothing was read again but the new library's song.
  EXPECT_NE(serve.err().find(" s: 1 added, 0 updated, 0 removed, 2 unchanged"), std::string::npos) << serve.err();

  // SIGTERM must end the program in good order, with exit status 0.
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0);
}

// An editor's save caught when the file is empty, and tables nested 20,000
// deep: neither is applied, and the server goes on answering with the
// accounts and song ids it had.
TEST(LiveReload, EmptyAndDeeplyNestedFilesLeaveTheRunningConfiguration) {
  ReloadFixture f;
  const fs::path music = f.tmp / "music";
  make_song(music / "a.flac", "Alpha");
  // Reads the file back after writing it, so the same text can be extended below and restored at
  // the end.
  const std::string full = [&] {
    f.write_config(ReloadFixture::library("anna", music.string()));
    return tavro_test::read_file(f.tmp / "server.toml");
  }();
  ASSERT_NO_FATAL_FAILURE(f.make_key());
  Child serve({"serve", "--config", (f.tmp / "server.toml").string()});
  ASSERT_NO_FATAL_FAILURE(f.started(serve));
  const auto songs = f.song_ids();
  ASSERT_EQ(songs.size(), 1u);

  tavro_test::write_file(f.tmp / "server.toml", "");
  // Waiting for the rejection matters: asked earlier, the server might not have noticed the edit
  // yet and the next check would prove nothing.
  ASSERT_TRUE(serve.wait_for_err("config reload rejected, keeping last good config: server.toml is empty")) << serve.err();
  EXPECT_EQ(f.song_ids(), songs);

  // One table header of 20,000 dotted names, "[a.a.a…]": the first is here and the loop adds
  // 19,999. It follows the full valid text, so the depth is the sole reason to refuse the file.
  std::string deep = "[a";
  for (int i = 1; i < 20'000; ++i) deep += ".a";
  tavro_test::write_file(f.tmp / "server.toml", full + deep + "]\n");
  ASSERT_TRUE(serve.wait_for_err("tables and arrays nested deeper than 100 levels")) << serve.err().substr(0, 2000);
  EXPECT_EQ(f.song_ids(), songs);

  // A good file after two rejected ones must be taken up again, so a rejection does not stop the
  // watching.
  tavro_test::write_file(f.tmp / "server.toml", full);
  ASSERT_TRUE(serve.wait_for_err("config reloaded")) << serve.err().substr(0, 2000);
  EXPECT_EQ(f.song_ids(), songs);
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0);
  // Taken after the exit, so the log is complete.
  const std::string err = serve.err();
  std::size_t reloads = 0;
  for (auto at = err.find("config reloaded"); at != std::string::npos; at = err.find("config reloaded", at + 1)) {
    ++reloads;
  }
  // The rejections say "config reload rejected", which this search does not match, so the restored
  // file alone is counted. It equals the running configuration, hence no line about changed
  // libraries.
  EXPECT_EQ(reloads, 1u);
  EXPECT_EQ(err.find("libraries changed"), std::string::npos) << err.substr(0, 2000);
}

}  // namespace
}  // namespace tavro::server
