// Radio, sound profiles and the song equaliser over real HTTP, on the
// fixture's library before and after the levels thread measured it.

#include "library/db/backup.h"
#include "library/db/libraries.h"
#include "library/db/measurements.h"
#include "library/scan/scan.h"
#include "music_fixture.h"
#include "server/levels.h"
#include "server/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace tavro::server::subsonic {
namespace {

namespace library = tavro_core::library;
using namespace std::chrono_literals;
using nlohmann::json;

// Sends Subsonic requests as "anna" and "ben" and checks how similar songs, sound profiles and
// equaliser choices come back, first with no analysed songs, then with six synthesised ones. The
// fixture class prepares that second state: it builds tones and noise, adds them as a library
// through the config file, scans them and lets a real levels thread run to the end. Tests that
// need features must call measure() first and stop if it fails. The remaining helpers turn replies
// into id lists and build equaliser texts for the query string. The database is shared with the
// server, so direct access holds db_mutex().
class Sound : public tavro_test::MusicServer {
 protected:
  // The fixture's songs are too short to analyse: Anna gets a library of
  // six longer ones.
  void add_long_songs() {
    const auto folder = tmp_ / "long";
    std::filesystem::create_directories(folder);
    // Three alike, three unlike them, so the alike ones stand out as near.
    const std::vector<std::pair<std::string, std::string>> songs = {
        {"Long 1", "sine=frequency=440:duration=6"},      {"Long 2", "sine=frequency=440:duration=6.5"},
        {"Long 3", "sine=frequency=440:duration=7"},      {"Other 1", "anoisesrc=color=pink:duration=6"},
        {"Other 2", "sine=frequency=90:duration=6"},      {"Other 3", "anoisesrc=color=white:duration=6:amplitude=0.2"},
    };
    // The shell gets titles and paths in single quotes, so "Long 1" stays one argument; a title
    // with a quote of its own would break the command. Each song has its own artist but shares
    // album and genre.
    for (const auto& [title, source] : songs) {
      const auto file = folder / (title + ".flac");
      const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i " + source + " -metadata title='" + title +
                               "' -metadata artist='" + title + " Artist' -metadata album='Long Album' "
                               "-metadata genre=Rock '" + file.string() + "'";
      // An ASSERT leaves only the function it stands in, so callers need ASSERT_NO_FATAL_FAILURE
      // to stop as well.
      ASSERT_EQ(tavro_test::run(make), 0) << make;
    }
    const auto config = state_.config->path();
    // The old text is written back with the new table after it, so the libraries the fixture
    // already configured stay.
    tavro_test::write_file(config, tavro_test::read_file(config) + "\n[[libraries]]\nid = \"anna_long\"\npath = \"" +
                                       folder.string() + "\"\nowner = \"anna\"\n");
    // The first round sees the edit, the next loads it.
    ASSERT_EQ(state_.config->check(), tavro_core::config::LiveConfig::Check::Settling);
    // The reload has to come before current() is read below, or the accounts would be synced from
    // a config without the new library.
    ASSERT_EQ(state_.config->check(), tavro_core::config::LiveConfig::Check::Reloaded);
    // Held to the end of the function, so the sync and the scan run as one step for whoever else
    // takes this mutex.
    std::lock_guard lock(db_mutex());
    auto libraries = library::sync_server_accounts(db(), *state_.config->current());
    ASSERT_TRUE(libraries);
    // Never set, so the scan is not cut short.
    const std::atomic<bool> stop{false};
    for (const auto& lib : *libraries) {
      // Only the new folder is scanned; the other libraries keep the rows they have.
      if (lib.root != folder) continue;
      library::scan::ScanReport report;
      ASSERT_TRUE(library::scan::scan_library(db(), lib.id, lib.root, stop, report, {},
                                              library::scan::FolderLinks::InsideRoot));
    }
  }

  // Runs the levels thread until every playable song has been analysed.
  void measure() {
    ASSERT_NO_FATAL_FAILURE(add_long_songs());
    const auto db_path = tavro_core::backup::server_db_path(*state_.config->current(), state_.config->path());
    ASSERT_TRUE(db_path);
    levels::Timing quick{.step = 5ms, .while_scanning = 20ms, .after_failure = 20ms, .when_idle = 20ms};
    // The path, the scanning state and the timing are captured by value, so the thread's function
    // does not refer to this function's locals.
    auto thread = StoppableThread::start("tavro-levels", [db = *db_path, scanning = state_.scanning, quick](StopFlag stop) {
      levels::levels_thread(db, scanning, std::move(stop), quick);
    });
    ASSERT_TRUE(thread) << thread.error();
    bool done = false;
    // At most 3000 rounds of 20 ms, so about a minute of sleeping before the wait is given up. The
    // sleep comes before the lock, which leaves the mutex free between polls.
    for (int i = 0; i < 3000 && !done; ++i) {
      std::this_thread::sleep_for(20ms);
      std::lock_guard lock(db_mutex());
      const auto pending = library::features_pending_count(db());
      const auto loud = library::loudness_pending_count(db());
      // Both kinds of work must reach zero. A count that could not be read is not taken for zero;
      // the next round asks again.
      done = pending && loud && *pending == 0 && *loud == 0;
    }
    // Stopped before the result is asserted, so a timeout also ends the thread before the test
    // returns.
    thread->stop();
    ASSERT_TRUE(done) << "the levels thread did not finish";
  }

  // Keeps the reply's order and any repeats, which lets callers test for duplicates. The reply
  // must hold a "song" list, because a const json cannot supply a missing member.
  std::vector<std::string> similar_ids(const std::string& user, const std::string& query,
                                       const std::string& method = "getSimilarSongs") {
    const std::string member = method == "getSimilarSongs2" ? "similarSongs2" : "similarSongs";
    const json a = answer(user, method, query, member);
    std::vector<std::string> out;
    for (const auto& s : a["song"]) out.push_back(s["id"]);
    return out;
  }

  // Gives all ten bands the same gain: eq_text(-2, 3) yields preampDb -2.0 and ten times 3.0. The
  // preset goes in unescaped, so it must not contain quotes or backslashes.
  std::string eq_text(double preamp, double gain, const std::string& preset = "") {
    std::string gains;
    for (int i = 0; i < 10; ++i) gains += (i ? "," : "") + json(gain).dump();
    std::string text = R"({"preampDb":)" + json(preamp).dump() + R"(,"gainsDb":[)" + gains + "]";
    if (!preset.empty()) text += R"(,"preset":")" + preset + "\"";
    return text + "}";
  }
  // Percent-encodes every byte but letters, digits, '-', '.' and '_', so "{" becomes %7B. The
  // bytes are read as unsigned because std::isalnum is undefined for negative values and %02X
  // would print more than two digits.
  static std::string url_encoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
};

TEST_F(Sound, WithoutFeaturesTheRadioDrawsAtRandom) {
  const std::string dawn = song_id("Dawn");
  // The whole object is compared, so an unanalysed song must not carry a profile or a "like" list
  // either.
  EXPECT_EQ(answer("anna", "getSongSound", "id=" + dawn, "songSound"), (json{{"analysed", false}}));

  // Anna sees eight songs; the seed is never among them, nor one twice.
  const auto all = similar_ids("anna", "id=" + dawn);
  // Eight visible songs less the seed leave seven.
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  EXPECT_EQ(std::count(all.begin(), all.end(), dawn), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), song_id("Private")), 0);
  // A count of zero is raised to one instead of giving an empty list.
  EXPECT_EQ(similar_ids("anna", "id=" + dawn + "&count=0").size(), 1u);
  EXPECT_EQ(similar_ids("anna", "id=" + dawn + "&count=3", "getSimilarSongs2").size(), 3u);

  // An album's songs are all seeds.
  const std::string album = answer("anna", "getSong", "id=" + dawn, "song")["albumId"];
  for (const auto& id : similar_ids("anna", "id=" + album)) {
    EXPECT_NE(id, dawn);
    EXPECT_NE(id, song_id("Noon"));
  }
  // By group artist: "Alpha Band" holds Dawn, Noon and Feature.
  const auto by_artist = similar_ids("anna", "id=ar-416c7068612042616e64");
  // Eight visible songs less the artist's three leave five.
  EXPECT_EQ(by_artist.size(), 5u);
  EXPECT_EQ(std::count(by_artist.begin(), by_artist.end(), song_id("Feature")), 0);

  EXPECT_EQ(call("anna", "getSimilarSongs", "id=ar-4e6f626f6479")["error"], error_of(70, "artist not found"));
  // Three hex digits do not make whole bytes, so this is not taken as an artist id and the error
  // speaks of a song; the well-formed id above gets the artist error.
  EXPECT_EQ(call("anna", "getSimilarSongs", "id=ar-416")["error"], error_of(70, "song not found"));
  EXPECT_EQ(call("anna", "getSimilarSongs", "id=al-00")["error"], error_of(70, "album not found"));
  EXPECT_EQ(call("anna", "getSimilarSongs", "")["error"], error_of(10, "required parameter is missing: id"));
  EXPECT_EQ(call("anna", "getSimilarSongs", "id=" + dawn + "&count=x")["error"], error_of(0, "count: not a number"));
  // Ben gets the same answer for Anna's song as for one that does not exist.
  EXPECT_EQ(call("ben", "getSongSound", "id=" + dawn)["error"], error_of(70, "song not found"));

  const tavro_test::SchemaCheck schemas(tmp_.path());
  // Skipping leaves the test here, so the schema part stands last and the expectations above have
  // run regardless.
  if (const auto why = tavro_test::SchemaCheck::skipped()) GTEST_SKIP() << *why;
  // Rows run in order and each is sent twice, as XML and as JSON. The choice stored by setSongEq
  // is gone again after clearSongEqs, and the unknown artist shows that error replies fit the
  // schema too.
  for (const auto& [method, query, schema] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"getSimilarSongs", "id=" + dawn, "endpoints/getSimilarSongs/GetSimilarSongsResponse.json"},
           {"getSimilarSongs2", "id=" + album, "endpoints/getSimilarSongs2/GetSimilarSongs2Response.json"},
           {"getSimilarSongs", "id=ar-4e6f626f6479", "endpoints/getSimilarSongs/GetSimilarSongsResponse.json"},
           {"setSongEq", "id=" + dawn + "&eq=" + url_encoded(eq_text(0, 1)), "schemas/SubsonicResponse.json"},
           {"clearSongEqs", "", "schemas/SubsonicResponse.json"},
       }) {
    SCOPED_TRACE(method + "?" + query);
    EXPECT_EQ(schemas.xml(raw("anna", method, query).body), "");
    EXPECT_EQ(schemas.json(schema, raw("anna", method, query.empty() ? "f=json" : query + "&f=json").body), "");
  }
  // This server's own answers are checked as envelopes.
  EXPECT_EQ(schemas.json("schemas/SubsonicResponse.json", raw("anna", "getSongSound", "id=" + dawn + "&f=json").body), "");
  EXPECT_EQ(schemas.json("schemas/SubsonicResponse.json", raw("anna", "getSongEq", "id=" + dawn + "&f=json").body), "");
}

TEST_F(Sound, MeasuredSongsHaveProfilesAndNeighbours) {
  ASSERT_NO_FATAL_FAILURE(measure());
  // Despite its name, this holds the id of "Long 1" throughout this test; the real Dawn is looked
  // up separately below.
  const std::string dawn = song_id("Long 1");
  // Dawn stays unanalysed even though measure() waited for zero pending songs, so short songs do
  // not hold up that wait.
  EXPECT_EQ(answer("anna", "getSongSound", "id=" + song_id("Dawn"), "songSound"), (json{{"analysed", false}}));
  const json sound = answer("anna", "getSongSound", "id=" + dawn, "songSound");
  ASSERT_EQ(sound["analysed"], true) << sound.dump();
  for (const char* key : {"beat", "bpm", "brightness", "dynamics", "energy", "key", "major"}) {
    EXPECT_TRUE(sound["profile"].contains(key)) << key;
  }
  EXPECT_TRUE(sound["profile"]["major"].is_boolean());
  // Ranks among the library's songs, as fractions: some song ranks above another.
  double highest = 0.0;
  for (const char* title : {"Long 1", "Long 2", "Long 3", "Other 1", "Other 2", "Other 3"}) {
    const json profile = answer("anna", "getSongSound", "id=" + song_id(title), "songSound")["profile"];
    for (const char* key : {"beat", "brightness", "dynamics", "energy"}) {
      SCOPED_TRACE(std::string(title) + " " + key);
      ASSERT_TRUE(profile[key].is_number()) << profile.dump();
      const double rank = profile[key].get<double>();
      EXPECT_GE(rank, 0.0);
      EXPECT_LE(rank, 1.0);
      highest = std::max(highest, rank);
    }
  }
  // Ranks that were all 0.0 would pass the range checks above; this catches them.
  EXPECT_GT(highest, 0.0);
  ASSERT_FALSE(sound["like"].empty());
  EXPECT_LE(sound["like"].size(), 5u);
  for (const auto& like : sound["like"]) {
    EXPECT_NE(like["id"], dawn);
    EXPECT_NE(like["id"], song_id("Private"));  // ben's
    EXPECT_TRUE(like.contains("artist") && like.contains("title"));
  }
  const auto radio = similar_ids("anna", "id=" + dawn + "&count=4");
  EXPECT_FALSE(radio.empty());
  EXPECT_LE(radio.size(), 4u);
  EXPECT_EQ(std::count(radio.begin(), radio.end(), dawn), 0);

  // Choices for songs that sound alike teach the suggestion for another.
  for (const char* title : {"Long 2", "Long 3"}) {
    // Both neighbours get the same values, so the expected result is 3 and -2 whether one or both
    // are used, and however they are weighted.
    EXPECT_EQ(call("anna", "setSongEq", "id=" + song_id(title) + "&eq=" + url_encoded(eq_text(-2, 3)))["status"], "ok");
  }
  const json learned = answer("anna", "getSongEq", "id=" + dawn, "songEq");
  // Long 1 is tagged Rock, so this also shows that a learned suggestion goes before the genre's
  // preset.
  ASSERT_EQ(learned["source"], "learned") << learned.dump();
  EXPECT_GE(learned["songs"].get<int>(), 1);
  EXPECT_EQ(learned["gainsDb"][0], 3.0);
  EXPECT_EQ(learned["preampDb"], -2.0);
  // Ben's own choices are his alone: he has none, so his song gets its genre's.
  EXPECT_EQ(answer("ben", "getSongEq", "id=" + song_id("Together"), "songEq")["source"], "genre");

  // Measured songs carry replayGain, which the Subsonic XML schema does not
  // know; only JSON is checked here.
  const tavro_test::SchemaCheck schemas(tmp_.path());
  if (const auto why = tavro_test::SchemaCheck::skipped()) GTEST_SKIP() << *why;
  for (const auto& [method, schema] : std::vector<std::pair<std::string, std::string>>{
           {"getSimilarSongs", "endpoints/getSimilarSongs/GetSimilarSongsResponse.json"},
           {"getSimilarSongs2", "endpoints/getSimilarSongs2/GetSimilarSongs2Response.json"},
           {"getSongSound", "schemas/SubsonicResponse.json"},
           {"getSongEq", "schemas/SubsonicResponse.json"},
       }) {
    SCOPED_TRACE(method);
    EXPECT_EQ(schemas.json(schema, raw("anna", method, "id=" + dawn + "&f=json").body), "");
  }
}

TEST_F(Sound, SongEqRoundTripsAndRefusesBadForms) {
  const std::string id = "id=" + song_id("Dawn");
  // 24 is the highest gain accepted; the table below refuses 24.5.
  EXPECT_EQ(call("anna", "setSongEq", id + "&eq=" + url_encoded(eq_text(-1.5, 24, "Rock")))["status"], "ok");
  json gains = json::array();
  for (int i = 0; i < 10; ++i) gains.push_back(24.0);
  EXPECT_EQ(answer("anna", "getSongEq", id, "songEq"),
            (json{{"gainsDb", gains}, {"preampDb", -1.5}, {"preset", "Rock"}, {"source", "yours"}}));
  // The array form stores the same choice; without a preset none is sent.
  const std::string array = R"( [-1.5, [24,24,24,24,24,24,24,24,24,24], null] )";
  EXPECT_EQ(call("anna", "setSongEq", id + "&eq=" + url_encoded(array))["status"], "ok");
  // The earlier "Rock" is gone: a new choice replaces the old one whole, preset included.
  EXPECT_EQ(answer("anna", "getSongEq", id, "songEq"), (json{{"gainsDb", gains}, {"preampDb", -1.5}, {"source", "yours"}}));

  const std::string nine = R"({"preampDb":0,"gainsDb":[0,0,0,0,0,0,0,0,0]})";
  const std::string twice = R"({"preampDb":0,"preampDb":1,"gainsDb":[0,0,0,0,0,0,0,0,0,0]})";
  // 1e39 fits a double but not a float, while 1e400 below fits neither; both must be reported as
  // out of range, not as malformed.
  const std::string huge = R"({"preampDb":1e39,"gainsDb":[0,0,0,0,0,0,0,0,0,0]})";
  const std::string overflow = R"({"preampDb":0,"gainsDb":[1e400,0,0,0,0,0,0,0,0,0]})";
  const std::string trailing = eq_text(0, 0) + " x";
  const std::string unknown = R"({"preampDb":0,"gainsDb":[0,0,0,0,0,0,0,0,0,0],"colour":"red"})";
  struct Case {
    std::string eq;
    std::string error;  // "" accepted; a text ending in "…" is a prefix
  };
  // The limits are -24 and 24, both included, and an out-of-range preamp gets the gains message
  // too. Accepted rows overwrite Dawn's stored choice, which the clearing count further down
  // relies on.
  const std::vector<Case> cases = {
      {eq_text(0, 24.5), "eq: gains out of range"},
      {eq_text(0, -25), "eq: gains out of range"},
      {eq_text(30, 0), "eq: gains out of range"},
      {huge, "eq: gains out of range"},
      {overflow, "eq: gains out of range"},
      {eq_text(-24, -24), ""},
      {unknown, ""},
      {nine, "eq: …"},
      {R"({"preampDb":0})", "eq: …"},
      {twice, "eq: …"},
      {trailing, "eq: …"},
      {"[0, [0,0,0,0,0,0,0,0,0,0]]", "eq: …"},
      {R"({"preampDb":"0","gainsDb":[0,0,0,0,0,0,0,0,0,0]})", "eq: …"},
      {std::string(5000, ' ') + eq_text(0, 0), "eq: …"},
      {"", "eq: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eq.substr(0, 80));
    const json env = call("anna", "setSongEq", id + "&eq=" + url_encoded(c.eq));
    if (c.error.empty()) {
      EXPECT_EQ(env["status"], "ok") << env.dump();
    } else if (c.error.ends_with("…")) {
      EXPECT_EQ(env["error"]["code"], 10);
      const std::string message = env["error"]["message"];
      EXPECT_TRUE(message.starts_with("eq: ")) << message;
      EXPECT_NE(message, "eq: gains out of range");
    } else {
      EXPECT_EQ(env["error"], error_of(10, c.error));
    }
  }
  EXPECT_EQ(call("anna", "setSongEq", id)["error"], error_of(10, "required parameter is missing: eq"));
  // The eq here is malformed as well, yet the missing id is what gets reported.
  EXPECT_EQ(call("anna", "setSongEq", "eq=x")["error"], error_of(10, "required parameter is missing: id"));
  EXPECT_EQ(call("anna", "getSongEq", "id=" + song_id("Private"))["error"], error_of(70, "song not found"));

  // Without a choice, features or genre: nothing; with a genre: its preset.
  EXPECT_EQ(answer("anna", "getSongEq", "id=" + song_id("Untitled"), "songEq"), json::object());
  EXPECT_EQ(answer("anna", "getSongEq", "id=" + song_id("Noon"), "songEq")["source"], "genre");

  EXPECT_EQ(call("ben", "setSongEq", "id=" + song_id("Together") + "&eq=" + url_encoded(eq_text(0, 1)))["status"], "ok");
  EXPECT_EQ(call("anna", "setSongEq", "id=" + song_id("Noon") + "&eq=" + url_encoded(eq_text(0, 1)))["status"], "ok");
  // Two are Anna's choices for Dawn, left from the table above, and for Noon. Ben's is not
  // counted, and the last line shows that it survives.
  EXPECT_EQ(answer("anna", "clearSongEqs", "", "cleared"), 2);
  EXPECT_EQ(answer("anna", "clearSongEqs", "", "cleared"), 0);
  EXPECT_EQ(answer("anna", "getSongEq", id, "songEq")["source"], "genre");
  EXPECT_EQ(answer("ben", "getSongEq", "id=" + song_id("Together"), "songEq")["source"], "yours");
}

}  // namespace
}  // namespace tavro::server::subsonic
