#include "server/serve/serve.h"

#include "library/db/db.h"
#include "library/db/users.h"
#include "server_fixture.h"
#include "support/gate.h"
#include "support/process_maps.h"
#include "support/scoped_env.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

namespace tavro::server {
namespace {

using tavro_test::Child;
using tavro_test::TempDir;

// What follows the error line when the config file is missing. The test compares the whole output
// with it, so a change of wording in the program has to be made here too.
const std::string kSample =
    "tavro serve: create it, for example with just these two lines (the address is this machine's, from "
    "`tailscale ip -4`, or 127.0.0.1 for this machine only):\n"
    "\n"
    "[server]\n"
    "listen = \"127.0.0.1:4747\"\n"
    "\n"
    "Every option: docs/server.example.toml\n";

// The line ends are dropped, and a final one adds no empty entry: "a\nb\n" gives {"a", "b"}, so
// back() is the last line printed. Empty text gives an empty vector, on which back() must not be
// called.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A server configuration in a temporary folder, its data folder beside it.
struct ServeFixture {
  // `extra` lands after the [backup] table, so it has to open with a table header of its own; a
  // bare key would become part of [backup]. The file is written anew on each call with the port
  // held at that moment, so set `port` first. The relative data_dir ends up beside the file, where
  // the tests look for data/library.db.
  std::string write(const std::string& extra) {
    tavro_test::write_file(config(), "[server]\nlisten = \"127.0.0.1:" + std::to_string(port) +
                                         "\"\ndata_dir = \"data\"\n\n[backup]\nevery_hours = 0\n" + extra);
    return config().string();
  }
  std::filesystem::path config() const { return tmp / "server.toml"; }
  TempDir tmp;
  // 0 lets the system pick a free port, so tests running side by side don't collide.
  std::uint16_t port = 0;
};

// The level and the target must both pass. "tavro_core::config::live" shows that the target
// needn't be "tavro" or start with "tavro::", while "tavr" shows that a shorter beginning of the
// name isn't enough, even for an error.
TEST(ConsoleLogger, TakesInfoAndMoreSevereOfTavroTargetsOnly) {
  using tavro_core::log::Level;
  struct Row {
    Level level;
    const char* target;
    bool shown;
  };
  const Row rows[] = {
      {Level::Error, "tavro::server", true},   {Level::Warn, "tavro_core::config::live", true},
      {Level::Info, "tavro::server::index", true}, {Level::Info, "tavro", true},
      {Level::Debug, "tavro::server", false},  {Level::Trace, "tavro::server", false},
      {Level::Error, "tavr", false},           {Level::Error, "sqlite", false},
      {Level::Error, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(console_accepts(row.level, row.target), row.shown);
  }
}

// Every case must end with status 1. The first one compares the whole error output, the others
// only look for the start of one line, because the details after it depend on the case.
TEST(Serve, AMissingConfigGetsTheSampleAnInvalidOneOnlyItsError) {
  TempDir tmp;
  const auto missing = (tmp / "none.toml").string();
  auto run = tavro_test::run_program({"serve", "--config", missing});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tavro serve: cannot read config " + missing + ": No such file or directory\n" + kSample);
  EXPECT_EQ(run.out, "");

  struct Row {
    const char* name;
    std::string text;
    std::string first_line;
  };
  const std::string library = (tmp / "music").string();
  std::filesystem::create_directories(library);
  std::string deep_header = "[a";
  // "[a" plus 19,999 times ".a" makes a header of 20,000 nested names. A parser that recursed
  // without a limit could run out of stack here; the child's status would then be 1000 plus the
  // signal number, such as 1011 for SIGSEGV, and not the expected 1.
  for (int i = 1; i < 20'000; ++i) deep_header += ".a";
  deep_header += "]\n";
  const Row rows[] = {
      {"does not parse", "[server]\nlisten = 5\n", "tavro serve: cannot parse config "},
      {"does not validate", "[limits]\nstreams_per_user = 9\n", "tavro serve: invalid config "},
      {"tables nested 20,000 deep", deep_header, "tavro serve: cannot parse config "},
      {"a bare key outside ASCII", "[server]\né = 1\n", "tavro serve: cannot parse config "},
      {"data folder inside a library",
       "[server]\ndata_dir = \"" + library + "/data\"\n[[users]]\nname = \"anna\"\nadmin = true\n"
       "[[libraries]]\nid = \"anna\"\npath = \"" + library + "\"\nowner = \"anna\"\n",
       "tavro serve: data_dir " + library + "/data is inside the music library 'anna'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tavro_test::write_file(tmp / "server.toml", row.text);
    run = tavro_test::run_program({"serve", "--config", (tmp / "server.toml").string()});
    EXPECT_EQ(run.status, 1);
    const auto lines = lines_of(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.starts_with(row.first_line); }))
        << run.err;
    // "Every option" stands in the sample's last line, so its absence shows that the sample wasn't
    // printed.
    EXPECT_EQ(run.err.find("Every option"), std::string::npos);
    EXPECT_EQ(run.err.find("listening"), std::string::npos);
  }
}

// Each signal gets a fixture of its own, so the second round also starts with a new database and
// the expected "0 of 0 users" holds for both.
TEST(Serve, SigintAndSigtermStopItOrderly) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ServeFixture f;
    const auto config = f.write("");
    Child child({"serve", "--config", config});
    ASSERT_TRUE(child.wait_for_err("listening on http://")) << child.err();
    const auto port = tavro_test::listening_port(child.err());
    ASSERT_NE(port, 0);
    const auto health = tavro_test::HttpClient().get("http://127.0.0.1:" + std::to_string(port) + "/health");
    EXPECT_EQ(health.status, 200);
    // The client can have its answer before the request's log line has come through the pipe.
    // Waiting for it here puts it between the start lines and the shutdown lines compared below.
    ASSERT_TRUE(child.wait_for_err("GET /health 200 "));

    child.signal(sig);
    EXPECT_EQ(child.wait(), 0);
    const auto lines = lines_of(child.err());
    const std::vector<std::string> start = {
        "tavro serve: INFO: lyrics: only from .lrc files and tags; add [lookups] lyrics = true to " + config +
            " for lrclib.net",
        "tavro serve: INFO: info: only what was found before; add [lookups] info = true to " + config +
            " for MusicBrainz and Wikipedia",
        "tavro serve: INFO: database " + (f.tmp / "data/library.db").string() +
            "; 0 of 0 users can sign in; 0 libraries",
        "tavro serve: WARN: no users yet: add [[users]] to the config, then `tavro user passwd`",
        "tavro serve: INFO: listening on http://127.0.0.1:" + std::to_string(port) + " (config " + config + ")",
    };
    // Five start lines and two at the end make at least 7. Stopping here also keeps begin() + 5
    // and size() - 2 below inside the vector. Lines between the two groups, such as the one for
    // /health, aren't compared.
    ASSERT_GE(lines.size(), start.size() + 2) << child.err();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + start.size()), start);
    EXPECT_EQ(lines[lines.size() - 2], "tavro serve: INFO: shutting down");
    EXPECT_EQ(lines.back(), "tavro serve: INFO: stopped");
  }
}

// Three users cover the ways to sign in: anna has a key, carl a password and ben neither, which
// gives "2 of 3".
TEST(Serve, CountsWhoCanSignInAndNamesTheLookupHosts) {
  ServeFixture f;
  const auto music = f.tmp / "music";
  std::filesystem::create_directories(music);
  const auto config = f.write(
      "[lookups]\nlyrics = true\ninfo = true\n"
      "[[users]]\nname = \"anna\"\nadmin = true\n[[users]]\nname = \"ben\"\n[[users]]\nname = \"carl\"\n"
      "[[libraries]]\nid = \"anna\"\npath = \"" + music.string() + "\"\nowner = \"anna\"\n");
  {
    // The block ends the test's use of the database before the server opens the same file.
    auto db = tavro_core::library::open_db(f.tmp / "data/library.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(tavro_core::library::users::create_key(db->db, "anna", "Phone"));
    ASSERT_TRUE(tavro_core::library::users::set_password(db->db, "carl", "a long enough password"));
  }
  Child child({"serve", "--config", config});
  ASSERT_TRUE(child.wait_for_err("listening on http://")) << child.err();
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 0);
  const auto err = child.err();
  EXPECT_NE(err.find("tavro serve: INFO: lyrics: looked up on lrclib.net ([lookups] lyrics = true)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("tavro serve: INFO: info: looked up on musicbrainz.org and en.wikipedia.org ([lookups] info = "
                     "true)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("; 2 of 3 users can sign in; 1 libraries\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("no users yet"), std::string::npos);
}

// The services' addresses come from [lookups]: a lyrics and an info lookup
// of the real `serve` reach the stand-ins the file names, and nothing else.
TEST(Serve, LookupsGoWhereTheSettingsSay) {
  std::mutex mutex;
  std::vector<std::string> asked;  // paths the stand-in saw
  tavro_test::Gate artist_search;  // held until the server has stopped
  artist_search.close();
  tavro_test::StandInServer web([&](const tavro_test::StandInRequest& r) -> tavro_test::StandInReply {
    {
      std::lock_guard lock(mutex);
      asked.push_back(r.path);
    }
    // This text is found nowhere else, so seeing it in the server's answer proves that the lyrics
    // came from here.
    if (r.path == "/api/get") {
      return {200, R"({"trackName":"Dawn","artistName":"Alpha Band","syncedLyrics":"[00:01.00]from the stand-in"})",
              {}};
    }
    // No recording matches, and the lookup goes on to the artist search, where the gate holds it.
    if (r.path == "/ws/2/recording") return {200, R"({"recordings":[]})", {}};
    if (r.path == "/ws/2/artist") {
      // Still answering when the server is told to stop.
      artist_search.pass();
      return {200, R"({"artists":[]})", {}};
    }
    return {404, "", {}};
  });
  const tavro_test::OpenAtExit let_go(artist_search);
  ServeFixture f;
  const auto music = f.tmp / "music";
  std::filesystem::create_directories(music);
  ASSERT_EQ(tavro_test::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=1 "
                            "-metadata artist='Alpha Band' -metadata title=Dawn -metadata album=First '" +
                            (music / "dawn.flac").string() + "'"),
            0);
  // Only lrclib_url ends in a slash. The handler knows "/api/get" alone, so a server that simply
  // joined the two would ask for "//api/get", get a 404 and never show the lyrics.
  const auto config = f.write("[lookups]\nlyrics = true\ninfo = true\nmusicbrainz_url = \"" + web.base() +
                              "\"\nwikidata_url = \"" + web.base() + "\"\nwikipedia_url = \"" + web.base() +
                              "\"\nlrclib_url = \"" + web.base() + "/\"\n"
                              "[[users]]\nname = \"anna\"\nadmin = true\n"
                              "[[libraries]]\nid = \"anna\"\npath = \"" + music.string() + "\"\nowner = \"anna\"\n");
  std::string key;
  {
    auto db = tavro_core::library::open_db(f.tmp / "data/library.db");
    ASSERT_TRUE(db);
    auto made = tavro_core::library::users::create_key(db->db, "anna", "Phone");
    ASSERT_TRUE(made);
    key = made->key;
  }
  Child child({"serve", "--config", config});
  ASSERT_TRUE(child.wait_for_err("listening on http://")) << child.err();
  // The line names the configured host in place of lrclib.net, without its port.
  EXPECT_NE(child.err().find("lyrics: looked up on 127.0.0.1 ([lookups] lyrics = true)"), std::string::npos)
      << child.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(tavro_test::listening_port(child.err())) +
                           "/rest/";
  const std::string auth = "?f=json&apiKey=" + key;
  tavro_test::HttpClient http;
  // The first scan runs at start: wait for the song.
  nlohmann::json found;
  // Until the song is there, the [] lookups on missing keys yield null, whose empty() is true, so
  // the polling simply goes on. Something that isn't JSON would throw and fail the test.
  tavro_test::wait_until([&] {
    found = nlohmann::json::parse(http.get(base + "search3" + auth + "&query=Dawn").body);
    return !found["subsonic-response"]["searchResult3"]["song"].empty();
  }, std::chrono::seconds(30));
  ASSERT_FALSE(found["subsonic-response"]["searchResult3"]["song"].empty()) << found.dump();
  const std::string id = found["subsonic-response"]["searchResult3"]["song"][0]["id"];

  // The lyrics are looked up behind the first answer; a later one has them.
  const nlohmann::json::json_pointer first_line("/subsonic-response/lyricsList/structuredLyrics/0/line/0/value");
  nlohmann::json lyrics;
  // contains() with a pointer is false when any step of the path is missing, so answers without
  // lyrics need no checks of their own.
  tavro_test::wait_until([&] {
    lyrics = nlohmann::json::parse(http.get(base + "getLyricsBySongId" + auth + "&id=" + id).body);
    return lyrics.contains(first_line);
  }, std::chrono::seconds(30));
  EXPECT_EQ(lyrics.value(first_line, nlohmann::json()), "from the stand-in") << lyrics.dump();

  // The answer comes at once and says "pending", although the artist search can't finish while the
  // gate is closed.
  const auto info = nlohmann::json::parse(http.get(base + "getSongInfo" + auth + "&id=" + id).body);
  EXPECT_EQ(info["subsonic-response"]["pending"], true) << info.dump();
  // Without this wait the signal could arrive before the lookup has sent its request, and the
  // limit on waiting for it wouldn't be tested.
  ASSERT_TRUE(artist_search.wait_entered(std::chrono::seconds(30)));
  // The lookup inside its request is not waited for past a limit, and the
  // process still ends cleanly.
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 0) << child.err();
  artist_search.open();
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/ws/2/recording"), asked.end());
  }
  EXPECT_NE(child.err().find("did not end within"), std::string::npos) << child.err();
  EXPECT_NE(child.err().find("stopped"), std::string::npos) << child.err();
}

// Another program listening on a port of 127.0.0.1, until destroyed.
struct HeldPort {
  // The members' initializers run before this body, so `fd` is already a socket although it is
  // declared further down. Binding to port 0 makes the system choose one, and getsockname() tells
  // which. The checks are EXPECTs because an ASSERT can't be used in a constructor.
  HeldPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
};

TEST(Serve, AnAddressInUseStopsTheThreadsAndFails) {
  ServeFixture f;
  // Built in place, since a temporary copied in would close the shared descriptor when destroyed.
  // The optional lets the test give the port back as soon as the program has run.
  std::optional<HeldPort> held(std::in_place);
  f.port = held->port;
  const auto run = tavro_test::run_program({"serve", "--config", f.write("")});
  held.reset();
  EXPECT_EQ(run.status, 1);
  const auto lines = lines_of(run.err);
  ASSERT_FALSE(lines.empty());
  // The address error has to be the very last line: a failed start prints neither "listening" nor
  // "stopped".
  EXPECT_EQ(lines.back(), "tavro serve: 127.0.0.1:" + std::to_string(f.port) + ": Address already in use");
  EXPECT_EQ(run.err.find("stopped"), std::string::npos);
  EXPECT_EQ(run.err.find("listening"), std::string::npos);
}

// A second server on the configuration of a running one fails on its
// address before it opens, migrates or syncs the database.
TEST(Serve, ASecondServeOnTheSameAddressLeavesTheDatabaseAsItWas) {
  // The first run creates and fills the database. The second uses the same accounts and data
  // folder, and only its port differs: it is one that the test itself holds, in place of a running
  // server.
  ServeFixture f;
  const std::string accounts =
      "[[users]]\nname = \"anna\"\nadmin = true\nshared_libraries = [\"common\"]\n"
      "[[libraries]]\nid = \"common\"\npath = \"" + (f.tmp / "music").string() + "\"\nshared = true\n";
  std::filesystem::create_directories(f.tmp / "music");
  {
    Child first({"serve", "--config", f.write(accounts)});
    ASSERT_TRUE(first.wait_for_err("listening on http://")) << first.err();
    first.signal(SIGTERM);
    // The file may be read only after the first server has ended and finished its writes.
    ASSERT_EQ(first.wait(), 0);
  }
  const auto db = f.tmp / "data/library.db";
  const std::string before = tavro_test::read_file(db);

  std::optional<HeldPort> held(std::in_place);
  f.port = held->port;
  const auto run = tavro_test::run_program({"serve", "--config", f.write(accounts)});
  held.reset();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(lines_of(run.err).back(), "tavro serve: 127.0.0.1:" + std::to_string(f.port) + ": Address already in use");
  // A normal start prints a line about the database, so its absence shows that the address was
  // tried first.
  EXPECT_EQ(run.err.find("database"), std::string::npos) << run.err;
  // Compared inside EXPECT_TRUE so that a failure doesn't print the two binary files.
  EXPECT_TRUE(tavro_test::read_file(db) == before);
  // SQLite keeps a -wal file beside a database in that journal mode while it is in use; one left
  // here would mean that the second run had opened it.
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "data/library.db-wal"));
}

// Whether the process maps a file whose path holds one of the names; the
// line in `which`.
bool maps_any(int pid, std::initializer_list<std::string_view> names, std::string* which) {
  // `which` keeps its old value when nothing matches, so it is worth printing only after a match.
  auto line = tavro_test::mapped_line(std::to_string(pid), names);
  if (line) *which = *line;
  return line.has_value();
}

// The window's libraries, which only the window may load: GL, the window
// module (ImGui inside it), the media controls' D-Bus client.
bool maps_window_library(int pid, std::string* which) {
  return maps_any(pid,
                  {"libtavro_window", "libGL.so", "libGLX", "libOpenGL", "libEGL", "libGLdispatch", "libsdbus-c++",
                   "dri/"},
                  which);
}

// The mappings are those of a live process, so each check is made before its child gets the
// signal.
TEST(Serve, ServeAndPlayMapNoWindowLibrary) {
  ServeFixture f;
  const auto config = f.write("");
  Child serve({"serve", "--config", config});
  ASSERT_TRUE(serve.wait_for_err("listening on http://")) << serve.err();
  std::string which;
  EXPECT_FALSE(maps_window_library(serve.pid(), &which)) << which;
  // The server plays nothing, so it never opens SDL (nor the X11 it brings).
  EXPECT_FALSE(maps_any(serve.pid(), {"libSDL2", "libX11"}, &which)) << which;
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0);

  // The child takes over the environment when it is started, so these have to be set before
  // `play`. SDL's dummy driver needs no sound card, and the temporary HOME keeps the user's own
  // files out of the test.
  tavro_test::ScopedEnv env;
  env.set("SDL_AUDIODRIVER", "dummy");
  env.set("HOME", f.tmp.path().string());
  const auto tone = f.tmp / "tone.wav";
  // 30 seconds of tone outlast the loop below, which sleeps at most 150 times 100 ms, about 15
  // seconds, so the player doesn't finish while it is being watched.
  ASSERT_EQ(tavro_test::run("sox -q -n -r 44100 -c 2 '" + tone.string() + "' synth 30 sine 440"), 0);
  Child play({"play", tone.string()});
  // Its sound output is what opens SDL: once it has, the engine and the
  // sound device are up and the tone plays. A loaded machine takes a while.
  bool opened_sdl = false;
  for (int i = 0; i < 150 && !opened_sdl; ++i) {
    ASSERT_EQ(::kill(play.pid(), 0), 0) << play.err();
    opened_sdl = maps_any(play.pid(), {"libSDL2"}, &which);
    if (!opened_sdl) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(opened_sdl) << play.err();
  // Checked only after SDL has appeared: earlier, a missing window library could just mean that
  // the player was still starting.
  EXPECT_FALSE(maps_window_library(play.pid(), &which)) << which;
  play.signal(SIGINT);
  // The result isn't checked; a player that ignores the signal is killed after 10 seconds.
  play.wait(std::chrono::seconds(10));
}

}  // namespace
}  // namespace tavro::server
