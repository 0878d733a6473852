// Song information and lyrics over real HTTP, with MusicBrainz, Wikipedia
// and LRCLIB stood in by one local server.

#include "ahead/ahead.h"
#include "library/db/backup.h"
#include "library/db/lookups.h"
#include "library/users/track_settings.h"
#include "lookup/client.h"
#include "lookup/lrclib.h"
#include "lookup/web.h"
#include "music_fixture.h"
#include "remote/client.h"
#include "remote/details.h"
#include "server/serve/router.h"
#include "server/state.h"
#include "server/subsonic/song_lyrics.h"
#include "server/web_lookups.h"
#include "support/fake_clock.h"
#include "support/gate.h"
#include "support/process_maps.h"
#include "support/stand_in_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tavro::server::subsonic {
namespace {

namespace fs = std::filesystem;
namespace lookup = tavro_core::lookup;
using namespace std::chrono_literals;
using nlohmann::json;
using tavro_test::StandInReply;
using tavro_test::StandInRequest;

constexpr const char* kRec = "11111111-2222-3333-4444-555555555555";
constexpr const char* kArt = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// What getLyrics answers when no song or no text matches: an empty value in an ordinary answer,
// not an error.
const json kNoLyrics = {{"value", ""}};

// The fixture's server with lookup clients aimed at the stand-in, and
// `[lookups]` as each test sets it.
class Lookups : public tavro_test::MusicServer {
 protected:
  Lookups()
      : web_([this](const StandInRequest& r) { return web_answer(r); }),
        info_(std::make_shared<lookup::LookupClient>(
            lookup::http_agent(std::nullopt),
            lookup::LookupServices{web_.base(), "https://mb.example", web_.base(), web_.base()}, clock_)),
        lrclib_(std::make_shared<lookup::LyricsClient>(lookup::http_agent(std::nullopt), web_.base(), clock_)) {}

  // The base builds a complete server first. The clients are then put into state_, and the router
  // is built again from it, with the old server gone before the new one is made.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MusicServer::SetUp());
    state_.lookups = info_;
    state_.lyrics = lrclib_;
    server_.reset();
    server_.emplace(build_router(state_));
  }
  void TearDown() override {
    // A test that failed early may leave the gate closed. Opening it first lets a held answer
    // through, so that the stop below need not run out its ten seconds waiting for a stuck
    // request.
    gate_.open();
    for (const auto& f : written_) fs::remove(f);
    // The lookup threads use the stand-in's clock, which goes with the test.
    EXPECT_TRUE(state_.web_lookups->stop(10s));
  }

  // Rewrites [lookups] and reloads the configuration, as the watcher would.
  void set_lookups(bool lyrics, bool info) {
    // A failed ASSERT leaves only this helper, not the test, which is why the tests call it inside
    // ASSERT_NO_FATAL_FAILURE.
    const fs::path config = state_.config->path();
    std::string text = tavro_test::read_file(config);
    // Cuts from the section's heading to the end of the file, so [lookups] has to stay the last
    // section. A second call in one test therefore replaces the first one's settings instead of
    // adding a duplicate section.
    if (const auto at = text.find("\n[lookups]"); at != std::string::npos) text.erase(at);
    text += std::string("\n[lookups]\nlyrics = ") + (lyrics ? "true" : "false") + "\ninfo = " + (info ? "true" : "false") + "\n";
    tavro_test::write_file(config, text);
    // The first round sees the edit, the next loads it.
    ASSERT_EQ(state_.config->check(), tavro_core::config::LiveConfig::Check::Settling);
    ASSERT_EQ(state_.config->check(), tavro_core::config::LiveConfig::Check::Reloaded);
  }

  // An ".lrc" beside the song, removed after the test.
  void write_lrc(const std::string& title, const std::string& text) {
    // The lyrics file takes the song file's own path with only the extension changed, which is how
    // the server pairs the two.
    fs::path file = track(title).path;
    file.replace_extension(".lrc");
    tavro_test::write_file(file, text);
    written_.push_back(file);
  }

  // Picks the answer by path, and by title where a search is concerned: "Dawn" is known to the
  // recording search and "Noon" to the lyrics search. It runs apart from the test's own thread,
  // which goes on while the gate holds an answer here.
  StandInReply web_answer(const StandInRequest& r) {
    // Looked at before the gate, so a busy reply is not held back by a closed one.
    if (busy_) return {503, "", {}};
    // Passing here before any path is looked at means that a closed gate holds whichever request
    // comes first, whatever service it is for.
    gate_.pass();
    if (r.path == "/ws/2/recording") {
      // A song other than "Dawn" gets a valid but empty result, not a failure, so a lookup of
      // "Noon" ends without a record and without a problem.
      if (r.param("query").value_or("").find("Dawn") == std::string::npos) return {200, R"({"recordings":[]})", {}};
      return {200, std::string(R"({"recordings":[{"id":")") + kRec +
                       R"(","title":"Dawn","first-release-date":"1999-02-01","releases":[{}],)"
                       R"("artist-credit":[{"name":"Alpha Band","artist":{"id":")" + kArt + R"(","name":"Alpha Band"}}]}]})",
              {}};
    }
    // The exact comparison above keeps this request, which has the id after the slash, apart from
    // the search.
    if (r.path == std::string("/ws/2/recording/") + kRec) {
      // The writer is two steps away: the recording's "performance" relation leads to a work, and
      // the work's "composer" relation to Ann. The "id" here differs from kRec on purpose of the
      // check on "musicbrainzUrl", which expects the id from the search.
      return {200, R"({"id":"x","first-release-date":"1999","relations":[{"target-type":"work","type":"performance",
        "work":{"relations":[{"target-type":"artist","type":"composer","artist":{"name":"Ann"}}]}}]})",
              {}};
    }
    // Searching by artist name finds nothing, so the artist's record can be reached only through
    // the id in the recording's credit.
    if (r.path == "/ws/2/artist") return {200, R"({"artists":[]})", {}};
    if (r.path == std::string("/ws/2/artist/") + kArt) {
      // There is no list of members and no word of an end, so the record must fill in an empty
      // list and false by itself.
      return {200, R"({"name":"Alpha Band","type":"Group","area":{"name":"Leeds"},"life-span":{"begin":"1990"}})", {}};
    }
    // No exact match, which sends the lyrics client on to /api/search. One lyrics lookup thus
    // costs two requests.
    if (r.path == "/api/get") return {404, "", {}};
    if (r.path == "/api/search") {
      if (r.param("track_name").value_or("") != "Noon") return {200, "[]", {}};
      return {200, R"([{"trackName":"Noon","artistName":"Alpha Band","syncedLyrics":"[00:03.00]from the web"}])", {}};
    }
    return {404, "", {}};
  }

  // Counts by prefix, so "/ws/2/recording" takes in the detail requests under "/ws/2/recording/"
  // too. To count searches alone, subtract the count for the longer prefix.
  std::size_t requests_to(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : web_.requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // getSongInfo until "pending" is false (or about 10 s have gone).
  json settled_info(const std::string& id) {
    // Gives back the last answer even when time has run out, so callers have to check "pending"
    // themselves. 500 rounds of 20 ms make the ten seconds, with the calls' own time on top.
    json env;
    for (int i = 0; i < 500; ++i) {
      env = call("anna", "getSongInfo", "id=" + id);
      if (env["pending"] == false) break;
      std::this_thread::sleep_for(20ms);
    }
    return env;
  }

  std::atomic<bool> busy_{false};
  tavro_test::Gate gate_;  // holds the stand-in's answers while closed
  // Its handler uses busy_ and gate_, so it is declared after them: they exist before the first
  // request can come and outlive the server when the members are destroyed in reverse order.
  tavro_test::StandInServer web_;
  tavro_test::FakeClock clock_;
  std::shared_ptr<lookup::LookupClient> info_;
  std::shared_ptr<lookup::LyricsClient> lrclib_;
  // The ".lrc" files that TearDown removes, so that one test's lyrics do not turn up in another's.
  std::vector<fs::path> written_;
};

TEST_F(Lookups, SongInfoOffAnswersTheCacheAndAsksNothing) {
  const json env = call("anna", "getSongInfo", "id=" + song_id("Dawn"));
  EXPECT_EQ(env["status"], "ok");
  EXPECT_EQ(env["songInfo"], (json{{"artist", nullptr}, {"song", nullptr}}));
  EXPECT_EQ(env["pending"], false);
  // The key must be there even when it is null. contains() goes first because indexing a const
  // json with a missing key is undefined.
  EXPECT_TRUE(env.contains("problem") && env["problem"].is_null());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(web_.count(), 0u);
  // Threads are started by the first lookup, not with the server, so none exist while lookups are
  // off.
  EXPECT_EQ(state_.web_lookups->threads(), 0u);
  EXPECT_EQ(call("anna", "getSongInfo", "")["error"], error_of(10, "required parameter is missing: id"));
  EXPECT_EQ(call("anna", "getSongInfo", "id=x")["error"], error_of(70, "song not found"));
  // Ben gets the same answer for Anna's song as for an id that does not exist, so the reply does
  // not tell him that the song is there.
  EXPECT_EQ(call("ben", "getSongInfo", "id=" + song_id("Dawn"))["error"], error_of(70, "song not found"));
}

TEST_F(Lookups, SongInfoPendingThenTheFilledRecord) {
  ASSERT_NO_FATAL_FAILURE(set_lookups(false, true));
  gate_.close();  // the lookup is still running when the second request comes
  const std::string id = song_id("Dawn");
  const json first = call("anna", "getSongInfo", "id=" + id);
  EXPECT_EQ(first["pending"], true);
  EXPECT_EQ(first["songInfo"], (json{{"artist", nullptr}, {"song", nullptr}}));
  EXPECT_TRUE(first["problem"].is_null());
  EXPECT_EQ(call("anna", "getSongInfo", "id=" + id)["pending"], true);
  gate_.open();

  const json done = settled_info(id);
  // Stops the test here if the wait ran out, since the fields below would only be null.
  ASSERT_EQ(done["pending"], false) << done.dump();
  // One search for the song, whatever the second request did.
  EXPECT_EQ(requests_to("/ws/2/recording") - requests_to("/ws/2/recording/"), 1u);
  const json& song = done["songInfo"]["song"];
  EXPECT_EQ(song["year"], 1999);
  EXPECT_EQ(song["writers"], json::array({"Ann"}));
  EXPECT_EQ(song["producers"], json::array());
  EXPECT_TRUE(song["story"].is_null());
  EXPECT_TRUE(song["version"].is_null());
  EXPECT_EQ(song["musicbrainzUrl"], std::string("https://mb.example/recording/") + kRec);
  // The listener's copy (2001) is later than the first release.
  EXPECT_EQ(song["copy"], "2001 \xC2\xB7 First Light");
  const json& artist = done["songInfo"]["artist"];
  EXPECT_EQ(artist["name"], "Alpha Band");
  EXPECT_EQ(artist["kind"], "Group");
  EXPECT_EQ(artist["begin"], "1990");
  EXPECT_EQ(artist["members"], json::array());
  EXPECT_EQ(artist["ended"], false);
  EXPECT_TRUE(done["problem"].is_null());
  // However many songs are asked for, the pool may not grow past kThreads.
  EXPECT_LE(state_.web_lookups->threads(), WebLookups::kThreads);

  // Turned off by a reload: no more "pending", and nothing is asked.
  ASSERT_NO_FATAL_FAILURE(set_lookups(false, false));
  const json off = call("anna", "getSongInfo", "id=" + song_id("Noon"));
  EXPECT_EQ(off["pending"], false);
  EXPECT_TRUE(off["songInfo"]["song"].is_null());
  // Switching lookups off stops new requests but does not hide what is stored: the record found
  // earlier still comes back whole.
  EXPECT_EQ(call("anna", "getSongInfo", "id=" + id)["songInfo"], done["songInfo"]);

  // The schema check comes last because GTEST_SKIP leaves the test at once. Everything above has
  // been checked by then, even where the schemas cannot be.
  const tavro_test::SchemaCheck schemas(tmp_.path());
  if (const auto why = tavro_test::SchemaCheck::skipped()) GTEST_SKIP() << *why;
  // The Subsonic XML schema has no place for this server's own answers.
  EXPECT_EQ(schemas.json("schemas/SubsonicResponse.json", raw("anna", "getSongInfo", "id=" + id + "&f=json").body), "");
}

// At the server's end the lookups end after the request under way, and no
// thread is left to run on while the process exits.
TEST_F(Lookups, AStopEndsTheLookupsAfterTheRequestUnderWay) {
  ASSERT_NO_FATAL_FAILURE(set_lookups(false, true));
  {
    // A pool that never had work has no thread to wait for, so its stop must succeed at once.
    WebLookups idle;
    EXPECT_TRUE(idle.stop(5s));
  }
  gate_.close();
  EXPECT_EQ(call("anna", "getSongInfo", "id=" + song_id("Dawn"))["pending"], true);
  // Makes sure a request is really held at the gate. Without this wait the stop could come before
  // the thread had asked anything, and would test something else.
  ASSERT_TRUE(gate_.wait_entered(30s));
  // The 20 ms run out while the gate is shut, so the stop reports false. TearDown calls stop again
  // and expects true, so a second stop has to work once the thread has ended.
  EXPECT_FALSE(state_.web_lookups->stop(20ms));  // inside a request: let go
  gate_.open();
  for (int i = 0; i < 1000 && tavro_test::has_thread_named("tavro-info"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(tavro_test::has_thread_named("tavro-info"));
  // Read only after the thread is gone, so the number can no longer move because of the first
  // lookup.
  const std::size_t asked = web_.count();
  // A request after the stop starts nothing.
  EXPECT_EQ(call("anna", "getSongInfo", "id=" + song_id("Noon"))["pending"], true);
  // The request above still says "pending" although no lookup will run for it. This pause gives a
  // wrongly started thread time to show itself by name or by a request.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(tavro_test::has_thread_named("tavro-info"));
  EXPECT_EQ(web_.count(), asked);
  // Only song information was switched on, so the lyrics service must not have been asked.
  EXPECT_EQ(requests_to("/api/"), 0u);
}

TEST_F(Lookups, SongInfoProblemOfAFailedLookup) {
  ASSERT_NO_FATAL_FAILURE(set_lookups(false, true));
  // Set before the first call, so that the very first lookup meets a 503.
  busy_ = true;
  const std::string id = song_id("Noon");
  EXPECT_EQ(call("anna", "getSongInfo", "id=" + id)["pending"], true);
  json env;
  // env starts as a null json, for which empty() is true, so the loop always makes at least one
  // call before it looks at "problem".
  for (int i = 0; i < 500 && (env.empty() || env["problem"].is_null()); ++i) {
    std::this_thread::sleep_for(20ms);
    env = call("anna", "getSongInfo", "id=" + id);
  }
  ASSERT_TRUE(env["problem"].is_string()) << env.dump();
  EXPECT_NE(env["problem"].get<std::string>().find("busy"), std::string::npos) << env["problem"];
  // A failure is reported but not stored as a result, so the song still counts as not looked up.
  EXPECT_EQ(env["pending"], true);  // nothing fresh was stored
}

TEST_F(Lookups, LyricsFromTheFileWithOffsetsPerUser) {
  // A time tag becomes milliseconds: [00:02.50] is expected as a start of 2500. The file's own
  // [offset:100] does not shift the starts but is reported in "offset".
  ASSERT_NO_FATAL_FAILURE(write_lrc("Together", "[offset:100]\n[00:01.00]first line\n[00:02.50]second line\n"));
  const std::string id = song_id("Together");
  // "offset" is the sum of the file's 100 and Anna's 500, and "tavroUserOffset" gives her share
  // alone. A client can show or change her part without knowing the file's.
  const json structured = {{"displayArtist", "Shared Artist"},
                           {"displayTitle", "Together"},
                           {"lang", "und"},
                           {"line", {{{"start", 1000}, {"value", "first line"}}, {{"start", 2500}, {"value", "second line"}}}},
                           {"offset", 600},
                           {"synced", true},
                           {"tavroSource", "file"},
                           {"tavroUserOffset", 500}};
  EXPECT_EQ(call("anna", "setLyricsOffset", "id=" + id + "&offset=500")["status"], "ok");
  EXPECT_EQ(answer("anna", "getLyricsBySongId", "id=" + id, "lyricsList"),
            (json{{"structuredLyrics", json::array({structured})}}));
  // Ben sees the same song without Anna's offset.
  const json ben = answer("ben", "getLyricsBySongId", "id=" + id, "lyricsList");
  // With no offset of Ben's own, only the file's 100 is left in the sum.
  EXPECT_EQ(ben["structuredLyrics"][0]["tavroUserOffset"], 0);
  EXPECT_EQ(ben["structuredLyrics"][0]["offset"], 100);
  // Setting 0 brings back the file's offset alone, so it serves as the way to clear one.
  EXPECT_EQ(call("anna", "setLyricsOffset", "id=" + id + "&offset=0")["status"], "ok");
  const json cleared = answer("anna", "getLyricsBySongId", "id=" + id, "lyricsList");
  EXPECT_EQ(cleared["structuredLyrics"][0]["tavroUserOffset"], 0);
  EXPECT_EQ(cleared["structuredLyrics"][0]["offset"], 100);

  // By artist and title: the normaliser's forms match, the song's own texts answer.
  const json plain = {{"artist", "Shared Artist"}, {"title", "Together"}, {"value", "first line\nsecond line"}};
  // Case and the exclamation mark are ignored in the comparison, yet the answer carries the artist
  // and title as the song has them. The text is the synced lines without their time tags.
  EXPECT_EQ(answer("anna", "getLyrics", "artist=SHARED%20artist!&title=together", "lyrics"), plain);
  EXPECT_EQ(answer("anna", "getLyrics", "title=Together", "lyrics"), plain);
  // The artist may be left out, as above, but when given it has to match too.
  EXPECT_EQ(answer("anna", "getLyrics", "artist=Nobody&title=Together", "lyrics"), kNoLyrics);
  // The query decodes to "!?", of which the normaliser leaves nothing. An empty form must not
  // match every song.
  EXPECT_EQ(answer("anna", "getLyrics", "title=%21%3F", "lyrics"), kNoLyrics);
  EXPECT_EQ(answer("anna", "getLyrics", "", "lyrics"), kNoLyrics);
  // The same title that Anna finds gives Cara nothing, so the result depends on who asks.
  EXPECT_EQ(answer("cara", "getLyrics", "title=Together", "lyrics"), kNoLyrics);

  // Plain text lyrics: unsynced, lines without start.
  ASSERT_NO_FATAL_FAILURE(write_lrc("Breeze", "just words\nmore words\n"));
  const json unsynced = answer("anna", "getLyricsBySongId", "id=" + song_id("Breeze"), "lyricsList");
  EXPECT_EQ(unsynced["structuredLyrics"][0]["synced"], false);
  // The whole objects are compared, so a "start" of 0 on an unsynced line would fail here, not
  // only a wrong text.
  EXPECT_EQ(unsynced["structuredLyrics"][0]["line"], json::parse(R"([{"value":"just words"},{"value":"more words"}])"));
  EXPECT_EQ(web_.count(), 0u);  // lyrics lookups are off

  const tavro_test::SchemaCheck schemas(tmp_.path());
  if (const auto why = tavro_test::SchemaCheck::skipped()) GTEST_SKIP() << *why;
  // Each method is tried with a song that has lyrics and, for the two lyrics getters, with one
  // that yields none, so the empty form is held to the schema as well.
  for (const auto& [method, query, schema] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"getLyricsBySongId", "id=" + id, "endpoints/getLyricsBySongId/GetLyricsBySongIdResponse.json"},
           {"getLyricsBySongId", "id=" + song_id("Dawn"), "endpoints/getLyricsBySongId/GetLyricsBySongIdResponse.json"},
           {"getLyrics", "artist=Shared%20Artist&title=Together", "endpoints/getLyrics/GetLyricsResponse.json"},
           {"getLyrics", "title=nothing", "endpoints/getLyrics/GetLyricsResponse.json"},
           {"setLyricsOffset", "id=" + id + "&offset=5", "schemas/SubsonicResponse.json"},
           {"reportLyrics", "id=" + song_id("Dawn"), "schemas/SubsonicResponse.json"},
       }) {
    SCOPED_TRACE(method + "?" + query);
    // The Subsonic XML schema predates lyricsList.
    if (method != "getLyricsBySongId") {
      EXPECT_EQ(schemas.xml(raw("anna", method, query).body), "");
    }
    // The server answers in XML unless f=json is given, so this is a second request. Repeating
    // setLyricsOffset or reportLyrics is harmless, as the same values are written again.
    EXPECT_EQ(schemas.json(schema, raw("anna", method, query + "&f=json").body), "");
  }
}

TEST_F(Lookups, SetLyricsOffsetRefusals) {
  const std::string id = "id=" + song_id("Dawn");
  struct Case {
    std::string query;
    json error;  // null: accepted
  };
  // Exactly 60000 ms either way is still allowed and 60001 is not. The plus sign is sent as %2B
  // because a bare one in a query stands for a space. A number too large to hold is refused as
  // "not a number" and not as out of range.
  const std::vector<Case> cases = {
      {id + "&offset=60000", nullptr},
      {id + "&offset=-60000", nullptr},
      {id + "&offset=%2B250", nullptr},
      {id + "&offset=60001", error_of(10, "offset: at most a minute either way")},
      {id + "&offset=-60001", error_of(10, "offset: at most a minute either way")},
      {id + "&offset=99999999999999999999", error_of(10, "offset: not a number")},
      {id + "&offset=1.5", error_of(10, "offset: not a number")},
      {id + "&offset=", error_of(10, "offset: not a number")},
      {id + "&offset=-", error_of(10, "offset: not a number")},
      {id, error_of(10, "required parameter is missing: offset")},
      {"offset=5", error_of(10, "required parameter is missing: id")},
      {"id=" + song_id("Private") + "&offset=5", error_of(70, "song not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json env = call("anna", "setLyricsOffset", c.query);
    if (c.error.is_null()) {
      EXPECT_EQ(env["status"], "ok") << env.dump();
    } else {
      EXPECT_EQ(env["error"], c.error);
    }
  }
  // The last accepted one stands.
  const auto anna = user_id("anna");
  const auto dawn = track("Dawn").id;
  // The server uses the same database, so the test reads it under the shared mutex.
  std::lock_guard lock(db_mutex());
  auto stored = tavro_core::library::lyrics_offset(db(), anna, dawn);
  ASSERT_TRUE(stored);
  // The accepted values came in the order 60000, -60000, 250. The refused ones after them must
  // have left the 250 alone.
  EXPECT_EQ(*stored, 250);
}

TEST_F(Lookups, LyricsFromTheWebUntilReported) {
  ASSERT_NO_FATAL_FAILURE(set_lookups(true, false));
  const std::string id = song_id("Noon");
  // The first request does not wait for the web: it answers what it has
  // (nothing) and has LRCLIB asked meanwhile.
  gate_.close();
  // With the gate shut no lyrics can have arrived, so the empty list shows that the request came
  // back without them.
  EXPECT_EQ(answer("anna", "getLyricsBySongId", "id=" + id, "lyricsList")["structuredLyrics"], json::array());
  gate_.open();
  json web;
  for (int i = 0; i < 500; ++i) {
    web = answer("anna", "getLyricsBySongId", "id=" + id, "lyricsList");
    if (!web["structuredLyrics"].empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(web["structuredLyrics"].size(), 1u) << web.dump();
  EXPECT_EQ(web["structuredLyrics"][0]["tavroSource"], "lrclib");
  EXPECT_EQ(web["structuredLyrics"][0]["line"], json::parse(R"([{"start":3000,"value":"from the web"}])"));
  EXPECT_EQ(answer("anna", "getLyrics", "artist=Alpha%20Band&title=Noon", "lyrics")["value"], "from the web");
  const std::size_t asked_once = requests_to("/api/");  // get, then search
  EXPECT_EQ(asked_once, 2u);

  // A song with its own ".lrc" keeps it after a report; the web's are gone.
  ASSERT_NO_FATAL_FAILURE(write_lrc("Dawn", "[00:01.00]own"));
  // This report is about a song whose lyrics come from its own file, and it must not touch that
  // file, as the check further down shows.
  EXPECT_EQ(call("anna", "reportLyrics", "id=" + song_id("Dawn"))["status"], "ok");
  EXPECT_EQ(call("anna", "reportLyrics", "id=" + id)["status"], "ok");
  // The report also has to be remembered. If the entry were merely dropped, this request would set
  // off a new lookup, and the count below would rise above two.
  EXPECT_EQ(answer("anna", "getLyricsBySongId", "id=" + id, "lyricsList")["structuredLyrics"], json::array());
  EXPECT_EQ(answer("anna", "getLyrics", "title=Noon", "lyrics"), kNoLyrics);
  EXPECT_EQ(answer("anna", "getLyricsBySongId", "id=" + song_id("Dawn"), "lyricsList")["structuredLyrics"][0]["tavroSource"],
            "file");
  EXPECT_EQ(requests_to("/api/"), asked_once);  // the rest came from the cache, or from nowhere
  EXPECT_EQ(call("anna", "reportLyrics", "")["error"], error_of(10, "required parameter is missing: id"));
}

TEST_F(Lookups, LyricsOffAskNothing) {
  const std::string id = song_id("Noon");
  EXPECT_EQ(answer("anna", "getLyricsBySongId", "id=" + id, "lyricsList"), (json{{"structuredLyrics", json::array()}}));
  EXPECT_EQ(answer("anna", "getLyrics", "title=Noon", "lyrics"), kNoLyrics);
  // Read after both kinds of lyrics request, so neither may have reached the web.
  EXPECT_EQ(web_.count(), 0u);
  EXPECT_EQ(call("anna", "getLyricsBySongId", "")["error"], error_of(10, "required parameter is missing: id"));
  EXPECT_EQ(call("ben", "getLyricsBySongId", "id=" + id)["error"], error_of(70, "song not found"));
}

TEST_F(Lookups, StreamLooksAheadOfTime) {
  ASSERT_NO_FATAL_FAILURE(set_lookups(true, true));
  // The look-ahead is given the database's path and not the test's connection, so what it finds
  // reaches the server through the stored cache.
  const auto db_path = tavro_core::backup::server_db_path(*state_.config->current(), state_.config->path());
  ASSERT_TRUE(db_path);
  auto ahead = tavro_core::ahead::LookAhead::start(*db_path, lrclib_, info_);
  ASSERT_TRUE(ahead) << ahead.error();
  // Starting gives two halves: the sender moves into state_ for the server to use, while the
  // thread stays with the test, which has to stop it at the end. The router is built again so that
  // it takes up the new state.
  state_.ahead = std::make_shared<const tavro_core::ahead::LookAhead>(std::move(ahead->sender));
  server_.reset();
  server_.emplace(build_router(state_));

  const std::string id = song_id("Noon");
  // Playing the song is the only thing that sets the lookups off here: neither getSongInfo nor a
  // lyrics request has been made yet.
  EXPECT_EQ(raw("anna", "stream", "id=" + id).status, 200);
  // The song's lyrics and information are looked up while it plays.
  for (int i = 0; i < 500 && (requests_to("/api/search") == 0 || requests_to("/ws/2/recording") == 0); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(db_mutex());
    tavro_core::DbLookupCache cache(db());
    // The key has to be built from the song in the same way as the lookup builds it, or the entry
    // would not be found.
    if (cache.get(tavro_core::LookupKind::Lyrics, lookup::song_key(lyrics::song_for_lookups(track("Noon"))))) break;
  }
  const std::size_t asked = web_.count();
  EXPECT_GT(asked, 0u);
  const json found = answer("anna", "getLyricsBySongId", "id=" + id, "lyricsList");
  // The lyrics are there at the first request, with no polling, because they were fetched during
  // the stream.
  ASSERT_EQ(found["structuredLyrics"].size(), 1u) << found.dump();
  EXPECT_EQ(found["structuredLyrics"][0]["tavroSource"], "lrclib");
  // Nothing is due any more: a second stream queues nothing, asks nothing.
  EXPECT_EQ(raw("anna", "stream", "id=" + id).status, 200);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(web_.count(), asked);
  // The order matters: the server goes first, as its router was built from the state with the
  // sender in it, then the state's own hold on the sender, and the thread is stopped last, when
  // nothing here can queue more work.
  server_.reset();
  state_.ahead.reset();
  EXPECT_TRUE(ahead->thread.stop(5s));
}


// The desktop's client reads the answer where this server writes it.
TEST_F(Lookups, TheDesktopClientSeesPendingAndThenTheProblem) {
  ASSERT_NO_FATAL_FAILURE(set_lookups(false, true));
  busy_ = true;
  // Talks to the test server over its real address with Anna's key, so the client's own parsing of
  // the answer is what is being tested.
  auto client = tavro_core::remote::RemoteClient::create({"home", server_->url(""), keys_.at("anna"), std::nullopt});
  ASSERT_TRUE(client);
  const std::string id = song_id("Noon");
  auto first = client->song_info(id);
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_TRUE(first->pending);
  // The first answer is given before the lookup has failed, so there is no problem to tell of yet.
  EXPECT_FALSE(first->problem);
  std::optional<tavro_core::remote::RemoteSongInfo> later;
  // Each round asks again, since the problem shows only in an answer made after the failure. A
  // failed call ends the test at once instead of being tried again.
  for (int i = 0; i < 500 && (!later || !later->problem); ++i) {
    std::this_thread::sleep_for(20ms);
    auto again = client->song_info(id);
    ASSERT_TRUE(again) << to_string(again.error());
    later = std::move(*again);
  }
  ASSERT_TRUE(later && later->problem);
  EXPECT_NE(later->problem->find("busy"), std::string::npos) << *later->problem;
  // Both can hold at the same time: a problem is reported while the song still waits for a stored
  // result.
  EXPECT_TRUE(later->pending);
}

}  // namespace
}  // namespace tavro::server::subsonic
