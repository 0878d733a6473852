/*
 * Makes a small music collection with ffmpeg, scans it into a database and runs a real server over
 * it, for tests to derive from. The songs are made once per process, while SetUp builds the
 * accounts, keys and server for each test. Requests go through raw, which call narrows to the JSON
 * envelope and answer to one element of a successful reply; the other helpers read or write the
 * database directly. SchemaCheck hands an answer to outside validators, and callers ask skipped()
 * first whether these are there.
 */
#include "music_fixture.h"

#include "config/live.h"
#include "library/db/backup.h"
#include "library/db/libraries.h"
#include "library/db/measurements.h"
#include "library/db/rows.h"
#include "library/db/users.h"
#include "library/scan/scan.h"
#include "server/serve/router.h"
#include "server/subsonic/endpoint.h"
#include "support/fixture_cache.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace library = tavro_core::library;
using nlohmann::json;

struct Song {
  const char* path;  // below the music folder
  // Pasted into a shell command as they stand, so a value with a space needs its own single
  // quotes.
  const char* tags;  // ffmpeg -metadata options
};

// Half-second tones; made once per test program, never written to after.
constexpr Song kSongs[] = {
    {"anna/Alpha Band/First Light/01 Dawn.flac",
     "-metadata title=Dawn -metadata artist='Alpha Band' -metadata album='First Light' -metadata track=1 "
     "-metadata disc=1 -metadata date=2001 -metadata genre=Rock"},
    {"anna/Alpha Band/First Light/02 Noon.mp3",
     "-metadata title=Noon -metadata artist='Alpha Band' -metadata album='First Light' -metadata track=2 "
     "-metadata disc=1 -metadata date=2001 -metadata genre=Rock"},
    {"anna/Alpha Band/Guest Album/01 Feature.mp3",
     "-metadata title=Feature -metadata artist='Guest Star' -metadata album_artist='Alpha Band' "
     "-metadata album='Guest Album' -metadata date=2003 -metadata genre=Pop"},
    {"anna/The Beatniks/Second Wind/01 Breeze.ogg",
     "-metadata title=Breeze -metadata artist='The Beatniks' -metadata album='Second Wind' -metadata track=1 "
     "-metadata date=1995 -metadata genre=Jazz"},
    {"anna/Hits/01 One.m4a",
     "-metadata title=One -metadata artist='X One' -metadata album=Hits -metadata track=1 -metadata date=2005 "
     "-metadata genre=Pop"},
    {"anna/Hits/02 Two.opus",
     "-metadata title=Two -metadata artist='Y Two' -metadata album=Hits -metadata track=2 -metadata date=2005 "
     "-metadata genre=Pop"},
    {"anna/Untitled.wav", "-metadata title=Untitled -metadata artist='9 Lives'"},
    {"common/Shared Artist/Common Album/01 Together.flac",
     "-metadata title=Together -metadata artist='Shared Artist' -metadata album='Common Album' -metadata track=1 "
     "-metadata date=2010 -metadata genre=Rock"},
    {"ben/Ben Band/Ben Album/01 Private.mp3",
     "-metadata title=Private -metadata artist='Ben Band' -metadata album='Ben Album' -metadata track=1 "
     "-metadata date=2020 -metadata genre=Metal"},
};

// The ffmpeg command that makes each file below a folder, the files' paths
// relative to it.
std::vector<std::pair<std::string, std::string>> music_commands() {
  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& song : kSongs) {
    const std::string codec = fs::path(song.path).extension() == ".opus" ? "-c:a libopus " : "";
    // The command stops short of its output path, as the folder is not known yet; shared_music
    // appends it in quotes.
    commands.emplace_back(song.path, "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.5 " +
                                         codec + song.tags);
  }
  // The one picture lies beside the songs of First Light, so that album has cover art and an album
  // such as Second Wind has none.
  commands.emplace_back("anna/Alpha Band/First Light/cover.jpg",
                        "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=red:s=8x8 -frames:v 1");
  return commands;
}

// Made by ffmpeg once per build; each test program works on a copy of its own.
const fs::path& shared_music() {
  static TempDir dir;
  static std::once_flag made;
  // Static like the flag: the work runs a single time, so its result must be kept for each later
  // test to report as well.
  static bool ok = true;
  std::call_once(made, [] {
    const auto commands = music_commands();
    std::string recipe = "subsonic music";
    // The recipe spells out each path and command, so an edit to the songs or to the options
    // changes it.
    for (const auto& [path, command] : commands) recipe += "\n" + path + "\n" + command;
    const fs::path cached = cached_folder(recipe, [&](const fs::path& folder) {
      for (const auto& [path, command] : commands) {
        const fs::path file = folder / path;
        fs::create_directories(file.parent_path());
        // The first command that fails gives up the whole folder, so a half-made collection is not
        // reported as made.
        if (run(command + " '" + file.string() + "'") != 0) return false;
      }
      return true;
    });
    // The copy reports through an error code, not a throw: an exception leaving call_once would
    // keep the flag unset, and the next test would start all over.
    std::error_code ec;
    if (cached.empty()) ok = false;
    else fs::copy(cached, dir.path(), fs::copy_options::recursive, ec);
    if (ec) ok = false;
  });
  EXPECT_TRUE(ok) << "ffmpeg could not make the test library";
  return dir.path();
}

}  // namespace

void MusicServer::SetUp() {
  const fs::path songs = shared_music();
  const fs::path config = tmp_ / "server.toml";
  // The three users cover the cases of access: anna owns a library and shares "common", ben has
  // the same with a library of his own, and cara has neither, so she is the one to whom no song
  // may be visible.
  write_file(config, "[server]\nlisten = \"127.0.0.1:4747\"\ndata_dir = \"data\"\n\n"
                     "[[users]]\nname = \"anna\"\nadmin = true\nshared_libraries = [\"common\"]\n\n"
                     "[[users]]\nname = \"ben\"\nshared_libraries = [\"common\"]\n\n"
                     "[[users]]\nname = \"cara\"\n\n"
                     "[[libraries]]\nid = \"anna_music\"\npath = \"" + (songs / "anna").string() +
                     "\"\nowner = \"anna\"\n\n"
                     "[[libraries]]\nid = \"common\"\npath = \"" + (songs / "common").string() +
                     "\"\nshared = true\n\n"
                     "[[libraries]]\nid = \"ben_music\"\npath = \"" + (songs / "ben").string() +
                     "\"\nowner = \"ben\"\n");
  auto live = tavro_core::config::LiveConfig::load(config);
  ASSERT_TRUE(live) << live.error().message();
  const auto db_path = tavro_core::backup::server_db_path(*(*live)->current(), config);
  ASSERT_TRUE(db_path) << db_path.error();
  auto opened = library::open_db(*db_path);
  ASSERT_TRUE(opened);
  // Has to come before the scan, which takes each library's id and root from this result.
  auto libraries = library::sync_server_accounts(opened->db, *(*live)->current());
  ASSERT_TRUE(libraries) << library::to_string(libraries.error());
  ASSERT_EQ(libraries->size(), 3u);
  // Stays false: the scan takes a stop flag, and here it must run to its end for the songs to be
  // found.
  const std::atomic<bool> stop{false};
  for (const auto& lib : *libraries) {
    library::scan::ScanReport report;
    auto scanned = library::scan::scan_library(opened->db, lib.id, lib.root, stop, report, {},
                                               library::scan::FolderLinks::InsideRoot);
    ASSERT_TRUE(scanned) << library::to_string(scanned.error());
  }
  for (const char* name : {"anna", "ben", "cara"}) {
    // The keys are made while this connection is still at hand; further down it is moved into the
    // pool and must not be used through "opened" again. The label is the device name that the
    // stream limit reports.
    auto key = library::users::create_key(opened->db, name, "Test phone");
    ASSERT_TRUE(key);
    keys_[name] = key->key;
  }

  state_.config = *live;
  // Two connections, so every test also reads what another connection wrote.
  auto pool = tavro::server::DbPool::open(std::move(opened->db), *db_path, 2);
  ASSERT_TRUE(pool) << library::to_string(pool.error());
  state_.db = std::move(*pool);
  state_.logins = std::make_shared<library::users::LoginCache>(std::chrono::seconds(300));
  state_.scanning = std::make_shared<std::atomic<bool>>(false);
  state_.started = std::chrono::steady_clock::now();
  // Comes last: the router is built from state_, so its fields have to be filled by now.
  server_.emplace(tavro::server::build_router(state_));
}

// The query follows the key unescaped, and status and body come back unchecked, so this also suits
// requests that are meant to fail.
HttpAnswer MusicServer::raw(const std::string& user, const std::string& method, const std::string& query) {
  std::string url = "/rest/" + method + "?apiKey=" + keys_.at(user);
  if (!query.empty()) url += "&" + query;
  return client_.get(server_->url(url));
}

json MusicServer::call(const std::string& user, const std::string& method, const std::string& query) {
  const HttpAnswer a = raw(user, method, query.empty() ? "f=json" : query + "&f=json");
  // A Subsonic error also has status 200 and passes here; it shows up in the envelope's "status",
  // which answer() checks. A refusal with another HTTP status needs raw().
  EXPECT_EQ(a.status, 200) << a.curl_error;
  return json::parse(a.body, nullptr, false)["subsonic-response"];
}

json MusicServer::answer(const std::string& user, const std::string& method, const std::string& query,
                         const std::string& element) {
  // Must not be const: for a missing element, [] on a changeable object gives null, while on a
  // const one it is undefined.
  json env = call(user, method, query);
  if (env["status"] != "ok") {
    ADD_FAILURE() << method << "?" << query << " failed: " << env.dump();
    // A null lets the caller go on after the recorded failure, and its own checks then fail on an
    // empty value.
    return nullptr;
  }
  return env[element];
}

library::UserId MusicServer::user_id(const std::string& name) {
  auto id = library::user_id(db(), name);
  EXPECT_TRUE(id && *id);
  // There are two things to get past, a lookup that fails and a name that is not found, hence the
  // double dereference; either one gives an empty id.
  return id && *id ? **id : library::UserId{};
}

library::query::Track MusicServer::track(const std::string& title) {
  // Takes the first row with the title, so titles in the song table must stay unique.
  auto stmt = db().prepare("SELECT id FROM tracks WHERE title = ?1");
  EXPECT_TRUE(stmt && stmt->bind(1, title));
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << "no track " << title;
  // The column is read before reset(), after which the row is gone.
  const std::int64_t id = row && *row ? *stmt->i64(0) : 0;
  stmt->reset();
  // The local admin sees nothing here, so read through the owner that does.
  for (const char* user : {"anna", "ben"}) {
    auto found = library::query::track_by_id(db(), user_id(user), id);
    if (found && *found) return **found;
  }
  ADD_FAILURE() << "track " << title << " is visible to nobody";
  return {};
}

void MusicServer::store_level(const std::string& title, float gain, std::optional<float> peak) {
  auto stmt = db().prepare("SELECT id, mtime_ns, size FROM tracks WHERE title = ?1");
  ASSERT_TRUE(stmt && stmt->bind(1, title));
  auto row = stmt->step();
  ASSERT_TRUE(row && *row);
  // The row's own time and size go in with the id, so the level is stored for the file as the scan
  // saw it. SQLite integers are signed, hence the cast of the size.
  library::TrackFile file{*stmt->i64(0), {}, *stmt->i64(1), static_cast<std::uint64_t>(*stmt->i64(2))};
  stmt->reset();
  ASSERT_TRUE(library::store_loudness(db(), file, library::Level{gain, peak}, library::LoudnessSource::Measured));
}

namespace {
fs::path reference() { return fs::path(TAVRO_SOURCE_DIR) / ".." / "shared" / "reference"; }
fs::path xsd() { return reference() / "subsonic-xsd" / "subsonic-rest-api-1.16.1-lax.xsd"; }
}  // namespace

// Gives the first reason why answers cannot be validated, or nothing when they can, so a machine
// without the tools can skip the checks.
std::optional<std::string> SchemaCheck::skipped() {
  if (!fs::exists(xsd())) return "no Subsonic schema at " + xsd().string() + "; answers not validated";
  if (run("xmllint --version >/dev/null 2>&1") != 0) return "xmllint missing (libxml2-utils)";
  // The interpreter is named by its full path, the same as in json(), so the module found here is
  // the one the check will import.
  if (run("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0) {
    return "python3-jsonschema missing; answers not validated";
  }
  return std::nullopt;
}

// An empty result means valid. Otherwise the text holds the exit status and all the validator
// printed, so comparing it with "" shows the reason in the test's output.
std::string SchemaCheck::check(const std::string& command, const std::string& answer) const {
  // Each check writes to this same name, so two checks must not run at once in one scratch folder.
  const fs::path file = scratch_ / "answer";
  write_file(file, answer);
  const fs::path err = scratch_ / "check.err";
  const int status = run(command + " '" + file.string() + "' >'" + err.string() + "' 2>&1");
  return status == 0 ? std::string() : "status " + std::to_string(status) + ": " + read_file(err);
}

std::string SchemaCheck::xml(const std::string& answer) const {
  return check("xmllint --noout --schema '" + xsd().string() + "'", answer);
}

// The schema is a path below the reference folder, such as "schemas/SubsonicResponse.json". The
// script takes it as its first argument, and check() adds the answer's file as the second.
std::string SchemaCheck::json(const std::string& schema, const std::string& answer) const {
  const fs::path script = fs::path(TAVRO_SOURCE_DIR) / "tavro" / "tests" / "subsonic" / "check_json.py";
  return check("/usr/bin/python3 '" + script.string() + "' '" + (reference() / "opensubsonic-openapi" / schema).string() +
                   "'",
               answer);
}

}  // namespace tavro_test
