/*
 * Calls the star, scrobble and playlist methods of the Subsonic API as three users with different
 * rights, then checks the results through further calls or straight from the database. Most tests
 * walk a table of requests and expected answers, then confirm that the refused ones changed
 * nothing. One test steers requests onto a chosen database connection by holding the other. The
 * last compares whole answers with the published schemas, in XML and in JSON.
 */
#include "server/subsonic/annotate.h"
#include "server/subsonic/playlists.h"

#include "library/db/ids.h"
#include "library/query/plays.h"
#include "library/users/stars.h"
#include "music_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace tavro::server::subsonic {
namespace {

namespace library = tavro_core::library;
using nlohmann::json;

// These ids are computed from names, so a test can name an artist or album without asking the
// server first, and can also build a well-formed id for an album that does not exist.
const std::string kAlphaBand = tavro_core::ids::artist_id("Alpha Band");
const std::string kFirstLight = tavro_core::ids::album_id("Alpha Band", "First Light");
const std::string kSecondWind = tavro_core::ids::album_id("The Beatniks", "Second Wind");

// Wall clock time in whole seconds, the unit in which last_played is kept, so the two can be
// compared directly.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class UserData : public tavro_test::MusicServer {
 protected:
  // Each of the user's stars with its time.
  library::StarredTimes stars(const std::string& user) {
    // Held just for this read, so the requests that follow are not kept waiting for the
    // connection.
    std::lock_guard lock(db_mutex());
    auto times = db().starred_track_files(user_id(user));
    EXPECT_TRUE(times);
    // A failed query is reported above and then read as no stars, which lets the test go on to its
    // other checks.
    return times ? *times : library::StarredTimes{};
  }
  std::unordered_map<std::int64_t, library::PlayCount> plays(const std::string& user) {
    std::lock_guard lock(db_mutex());
    auto counts = library::query::play_counts(db(), user_id(user));
    EXPECT_TRUE(counts);
    return counts ? *counts : std::unordered_map<std::int64_t, library::PlayCount>{};
  }
  // Reduces an answer to "ok" or its error object, so one table column can hold either outcome and
  // one comparison checks both code and message.
  json status_or_error(const std::string& user, const std::string& method, const std::string& query) {
    json env = call(user, method, query);
    return env["status"] == "ok" ? json("ok") : env["error"];
  }
};

TEST_F(UserData, StarsAreResolvedByTheirOwnFormBeforeAnythingChanges) {
  const std::string dawn = song_id("Dawn");
  // The parameter name does not matter: an artist in id, a song in albumId, an album in artistId.
  EXPECT_EQ(status_or_error("anna", "star", "id=" + kAlphaBand + "&albumId=" + dawn + "&artistId=" + kSecondWind),
            "ok");
  // Kept with its times, not just its items, so that a star set again with a newer time would show
  // up in the comparison after the table.
  auto first = stars("anna");
  ASSERT_EQ(first.at.size(), 3u);
  // Artists and albums are kept by name and songs by file path, so these keys are built from names
  // and not from the ids used in the request.
  EXPECT_TRUE(first.at.contains(library::StarredItem::artist(std::nullopt, "Alpha Band")));
  EXPECT_TRUE(first.at.contains(library::StarredItem::album(std::nullopt, "The Beatniks", "Second Wind")));
  EXPECT_TRUE(first.at.contains(library::StarredItem::track(track("Dawn").path)));

  struct Case {
    const char* name;
    std::string user, method, query;
    json answer;
  };
  // In the first case Noon is a good id placed before a bad one: starring while reading the list
  // would leave Noon starred. An empty albumId still counts as given, so it gets "song not found"
  // and not the missing parameter error. Songs the user can't see are answered like songs that
  // don't exist.
  const std::vector<Case> cases = {
      {"one unknown song stars nothing", "anna", "star", "id=" + song_id("Noon") + "&id=999999",
       error_of(70, "song not found")},
      {"ar- that is not hex is a song id", "anna", "star", "id=ar-zz", error_of(70, "song not found")},
      {"unknown album", "anna", "star", "id=" + tavro_core::ids::album_id("Alpha Band", "Nope"),
       error_of(70, "album not found")},
      {"no ids", "anna", "star", "", error_of(10, "required parameter is missing: id")},
      {"no ids to unstar", "anna", "unstar", "albumId=", error_of(70, "song not found")},
      {"another owner's song", "ben", "star", "id=" + dawn, error_of(70, "song not found")},
      {"an artist without visible albums", "cara", "star", "artistId=" + kAlphaBand, error_of(70, "artist not found")},
      {"a shared song for nobody granted", "cara", "star", "id=" + song_id("Together"), error_of(70, "song not found")},
      {"starring again keeps the star", "anna", "star", "id=" + dawn + "&id=" + dawn, "ok"},
      {"unstar of a song never starred", "anna", "unstar", "id=" + song_id("Noon"), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_or_error(c.user, c.method, c.query), c.answer);
  }
  // Nothing above changed anna's stars, not even their times.
  EXPECT_EQ(stars("anna").at, first.at);
  // Both of cara's requests were refused, so nothing may be stored for her.
  EXPECT_TRUE(stars("cara").at.empty());

  // A grantee stars the shared song for himself only.
  EXPECT_EQ(status_or_error("ben", "star", "id=" + song_id("Together")), "ok");
  // The counts show the separation: one star for ben, and still three for anna, who owns the
  // library's stars above.
  EXPECT_EQ(stars("ben").at.size(), 1u);
  EXPECT_EQ(stars("anna").at.size(), 3u);

  // All three kinds go through the id parameter this time and are removed in one request, while
  // ben's star stays.
  EXPECT_EQ(status_or_error("anna", "unstar", "id=" + dawn + "&id=" + kAlphaBand + "&id=" + kSecondWind), "ok");
  EXPECT_TRUE(stars("anna").at.empty());
  EXPECT_EQ(stars("ben").at.size(), 1u);
}

// Each round holds one connection, so every request takes the other: the
// reader's lists are read first, then the writer stars, plays and adds a
// playlist, then the reader must answer with what the writer committed.
TEST_F(UserData, WritesOnOneConnectionAreReadOnTheOther) {
  // The method depends on exactly two connections: with one held, a request can only get the
  // other. The writer is then simply 1 minus the reader.
  ASSERT_EQ(state_.db->size(), 2u);
  // The returned lock keeps the connection busy for as long as the caller's variable lives, so the
  // blocks below decide when it is free again.
  const auto hold = [&](std::size_t index) { return std::unique_lock(state_.db->at(index).mutex); };
  const std::string dawn = song_id("Dawn");
  struct Seen {
    json song;
    json frequent;
    json playlists;
  };
  const auto read = [&] {
    Seen seen{answer("anna", "getSong", "id=" + dawn, "song"),
              answer("anna", "getAlbumList2", "type=frequent", "albumList2"),
              answer("anna", "getPlaylists", "", "playlists")};
    return seen;
  };
  // The second round swaps the roles and builds on the first. Round 0 starts with no star and no
  // plays and ends with a star and one play; round 1 starts from there and ends with no star and
  // two plays.
  for (std::size_t reader : {0u, 1u}) {
    SCOPED_TRACE("reading on connection " + std::to_string(reader));
    const std::size_t writer = 1 - reader;
    const bool starred = reader == 0;  // the first round stars, the second unstars
    const std::uint64_t plays = reader + 1;
    {
      // Reading before the write matters: anything this connection held on to from the first read
      // would show as an old value in the second.
      auto busy = hold(writer);
      const Seen before = read();
      EXPECT_EQ(before.song.contains("starred"), !starred);
      EXPECT_EQ(before.frequent.value("album", json::array()).size(), reader);
    }
    {
      // The earlier lock has been released at the end of its block, so the reader can now be held
      // and the writes go to the other connection.
      auto busy = hold(reader);
      EXPECT_EQ(status_or_error("anna", starred ? "star" : "unstar", "id=" + dawn), "ok");
      EXPECT_EQ(status_or_error("anna", "scrobble", "id=" + dawn), "ok");
      EXPECT_EQ(status_or_error("anna", "createPlaylist", "name=Mix" + std::to_string(reader) + "&songId=" + dawn),
                "ok");
    }
    auto busy = hold(writer);
    const Seen after = read();
    EXPECT_EQ(after.song.contains("starred"), starred);
    // The null default turns a missing field into a failed comparison, where direct access could
    // stop the test with an exception.
    EXPECT_EQ(after.song.value("playCount", json()), plays);
    const json albums = after.frequent.value("album", json::array());
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0]["id"], after.song["albumId"]);
    EXPECT_EQ(albums[0]["playCount"], plays);
    // Each round adds a playlist, Mix0 and then Mix1, so the reader sees one and then two.
    EXPECT_EQ(after.playlists.value("playlist", json::array()).size(), reader + 1);
  }
}

TEST_F(UserData, ScrobblesCountPlaysAtTheirTimes) {
  const std::string dawn = song_id("Dawn"), noon = song_id("Noon"), breeze = song_id("Breeze");
  struct Case {
    const char* name;
    std::string query;
    json answer;
  };
  // Just the exact text "false" means now playing, and then the id has to be present but is not
  // looked up, hence the "ok" for a nonsense id. "False" and "0" count as real plays and so need a
  // real song.
  const std::vector<Case> refusals = {
      {"now playing with a nonsense id", "id=nonsense&submission=false", "ok"},
      {"False is a play", "id=nonsense&submission=False", error_of(70, "song not found")},
      {"0 is a play", "id=nonsense&submission=0", error_of(70, "song not found")},
      {"no id even when only playing", "submission=false", error_of(10, "required parameter is missing: id")},
      {"one bad id records nothing", "id=" + dawn + "&id=999999", error_of(70, "song not found")},
      {"another owner's song", "id=" + song_id("Private"), error_of(70, "song not found")},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_or_error("anna", "scrobble", c.query), c.answer);
  }
  // One of the requests named Dawn beside an unknown id, so this also shows that the songs are all
  // resolved before a play is recorded.
  EXPECT_TRUE(plays("anna").empty());

  const std::int64_t before = now_secs();
  // Two ids, one time: the first at 1500 ms (second 1), the second now.
  EXPECT_EQ(status_or_error("anna", "scrobble", "id=" + dawn + "&id=" + noon + "&time=1500"), "ok");
  // One millisecond before the epoch is expected in second -1, rounded down; a division that cuts
  // toward zero would put it in second 0.
  EXPECT_EQ(status_or_error("anna", "scrobble", "id=" + breeze + "&time=-1"), "ok");
  auto counts = plays("anna");
  EXPECT_EQ(counts.at(track("Dawn").id), (library::PlayCount{1, 1}));
  EXPECT_EQ(counts.at(track("Breeze").id), (library::PlayCount{1, -1}));
  // Noon had no time of its own, so it must have been given the time of the request, which is not
  // earlier than the moment noted before it.
  EXPECT_GE(counts.at(track("Noon").id).last_played, before);

  // Equal ids count twice; a malformed time falls back to now; a future time counts as now.
  EXPECT_EQ(status_or_error("anna", "scrobble", "id=" + dawn + "&id=" + dawn + "&time=x&time=99999999999999"), "ok");
  const std::int64_t after = now_secs();
  const auto later = plays("anna").at(track("Dawn").id);
  // One play from the first request and two from this one. The latest time replaces the old second
  // 1 and has to lie between the two moments noted by the test.
  EXPECT_EQ(later.count, 3u);
  EXPECT_GE(later.last_played, before);
  EXPECT_LE(later.last_played, after);

  // Plays are the user's own: the grantee's play of the shared song leaves anna's alone.
  EXPECT_EQ(status_or_error("ben", "scrobble", "id=" + song_id("Together")), "ok");
  // The map has one entry per song played, so ben's single play of the shared song is all it
  // holds.
  EXPECT_EQ(plays("ben").size(), 1u);
  EXPECT_FALSE(plays("anna").contains(track("Together").id));
}

TEST_F(UserData, PlaylistsRoundTripForTheirOwnerOnly) {
  const std::string dawn = song_id("Dawn"), noon = song_id("Noon"), breeze = song_id("Breeze");
  // The name arrives with blanks around it, written as %20, and is stored without them as "Road
  // trip".
  json made =
      answer("anna", "createPlaylist", "name=%20%20Road%20trip%20&songId=" + dawn + "&songId=" + noon, "playlist");
  ASSERT_TRUE(made.is_object());
  const std::string id = made["id"];
  EXPECT_EQ(made["name"], "Road trip");
  EXPECT_EQ(made["owner"], "anna");
  EXPECT_EQ(made["public"], false);
  EXPECT_EQ(made["songCount"], 2);
  EXPECT_EQ(made["duration"], 1);  // two half-second songs
  EXPECT_EQ(made["coverArt"], kFirstLight);
  // A comment that was not given is left out of the answer, not sent as an empty text.
  EXPECT_FALSE(made.contains("comment"));
  ASSERT_EQ(made["entry"].size(), 2u);
  EXPECT_EQ(made["entry"][0]["id"], dawn);
  EXPECT_EQ(made["entry"][1]["id"], noon);
  EXPECT_EQ(made["created"], made["changed"]);
  // The whole object is compared, so creating and fetching a playlist must describe it in the same
  // way, times included.
  EXPECT_EQ(answer("anna", "getPlaylist", "id=" + id, "playlist"), made);

  // Stars and plays show in the playlist's song objects.
  EXPECT_EQ(status_or_error("anna", "star", "id=" + dawn), "ok");
  // Dawn is starred and Noon is played, one mark each, so the checks below can tell that each mark
  // landed on its own entry.
  EXPECT_EQ(status_or_error("anna", "scrobble", "id=" + noon), "ok");
  const json shown = answer("anna", "getPlaylist", "id=" + id, "playlist");
  EXPECT_TRUE(shown["entry"][0].contains("starred"));
  EXPECT_FALSE(shown["entry"][1].contains("starred"));
  EXPECT_EQ(shown["entry"][1]["playCount"], 1);

  // Others see nothing of it.
  for (const char* other : {"ben", "cara"}) {
    // Other users get "not found" and not a refusal of rights, so the answer doesn't tell them
    // that the playlist exists.
    SCOPED_TRACE(other);
    EXPECT_EQ(answer(other, "getPlaylists", "", "playlists"), (json{{"playlist", json::array()}}));
    EXPECT_EQ(status_or_error(other, "getPlaylist", "id=" + id), error_of(70, "playlist not found"));
    EXPECT_EQ(status_or_error(other, "updatePlaylist", "playlistId=" + id + "&name=Mine"),
              error_of(70, "playlist not found"));
    EXPECT_EQ(status_or_error(other, "createPlaylist", "playlistId=" + id), error_of(70, "playlist not found"));
    EXPECT_EQ(status_or_error(other, "deletePlaylist", "id=" + id), error_of(70, "playlist not found"));
  }
  // Follows the attempts to rename, replace and delete it, and still finds both songs.
  EXPECT_EQ(answer("anna", "getPlaylist", "id=" + id, "playlist")["songCount"], 2);

  // Edits: remove the first listed song, add one, comment, blank name kept.
  EXPECT_EQ(status_or_error("anna", "updatePlaylist",
                            "playlistId=" + id + "&songIndexToRemove=0&songIndexToRemove=0&songIndexToRemove=99" +
                                "&songIdToAdd=" + breeze + "&name=%20&comment=%20hi%20"),
            "ok");
  // Indexes refer to the list as it was before the edit. From Dawn and Noon, 0 given twice removes
  // Dawn once, 99 matches nothing, and Breeze is added at the end, leaving Noon and Breeze.
  // Removing one by one would have taken Noon as well.
  json edited = answer("anna", "getPlaylist", "id=" + id, "playlist");
  EXPECT_EQ(edited["name"], "Road trip");
  EXPECT_EQ(edited["comment"], "hi");
  ASSERT_EQ(edited["entry"].size(), 2u);
  EXPECT_EQ(edited["entry"][0]["id"], noon);
  EXPECT_EQ(edited["entry"][1]["id"], breeze);
  // A blank comment clears it.
  EXPECT_EQ(status_or_error("anna", "updatePlaylist", "playlistId=" + id + "&comment=%20%20"), "ok");
  EXPECT_FALSE(answer("anna", "getPlaylist", "id=" + id, "playlist").contains("comment"));

  // Replacing the songs without any empties it; a name renames it.
  json emptied = answer("anna", "createPlaylist", "playlistId=" + id + "&name=Quiet", "playlist");
  // With a playlistId the call changes the existing playlist. The missing songId means an empty
  // list, so there is no song left to supply a cover and coverArt goes away too.
  EXPECT_EQ(emptied["name"], "Quiet");
  EXPECT_EQ(emptied["songCount"], 0);
  EXPECT_EQ(emptied["duration"], 0);
  EXPECT_EQ(emptied["entry"], json::array());
  EXPECT_FALSE(emptied.contains("coverArt"));

  // Deleting works once; the second attempt is answered like an unknown id.
  EXPECT_EQ(status_or_error("anna", "deletePlaylist", "id=" + id), "ok");
  EXPECT_EQ(status_or_error("anna", "getPlaylist", "id=" + id), error_of(70, "playlist not found"));
  EXPECT_EQ(status_or_error("anna", "deletePlaylist", "id=" + id), error_of(70, "playlist not found"));
}

TEST_F(UserData, PlaylistRefusals) {
  // A real playlist, so that in the cases using it the error comes from the other parameter.
  const std::string made = answer("anna", "createPlaylist", "name=A", "playlist")["id"];
  struct Case {
    const char* name;
    std::string user, method, query;
    json error;
  };
  // A blank name counts as missing, and updatePlaylist does not take id in place of playlistId.
  // Songs are looked up before the playlist: with both unknown the answer is about the song. An
  // index that isn't a plain number gives code 0, unlike an index past the end, which is passed
  // over.
  const std::vector<Case> cases = {
      {"getPlaylist without id", "anna", "getPlaylist", "", error_of(10, "required parameter is missing: id")},
      {"not a number", "anna", "getPlaylist", "id=x1", error_of(70, "playlist not found")},
      {"no such playlist", "anna", "getPlaylist", "id=999999", error_of(70, "playlist not found")},
      {"deletePlaylist without id", "anna", "deletePlaylist", "", error_of(10, "required parameter is missing: id")},
      {"updatePlaylist without playlistId", "anna", "updatePlaylist", "id=" + made,
       error_of(10, "required parameter is missing: playlistId")},
      {"create without a name", "anna", "createPlaylist", "name=%20",
       error_of(10, "required parameter is missing: name")},
      {"bad song before the playlist is looked at", "anna", "createPlaylist", "playlistId=nope&songId=999999",
       error_of(70, "song not found")},
      {"another owner's song", "ben", "createPlaylist", "name=B&songId=" + song_id("Dawn"),
       error_of(70, "song not found")},
      {"negative index", "anna", "updatePlaylist", "playlistId=" + made + "&songIndexToRemove=-1",
       error_of(0, "songIndexToRemove: not a number")},
      {"empty index", "anna", "updatePlaylist", "playlistId=" + made + "&songIndexToRemove=",
       error_of(0, "songIndexToRemove: not a number")},
      {"bad song to add", "anna", "updatePlaylist", "playlistId=" + made + "&songIdToAdd=" + song_id("Private"),
       error_of(70, "song not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_or_error(c.user, c.method, c.query), c.error);
  }
  // Ben's refused createPlaylist must not leave an empty playlist behind.
  EXPECT_EQ(answer("ben", "getPlaylists", "", "playlists")["playlist"], json::array());
}

TEST_F(UserData, PlaylistsAreListedByFoldedName) {
  // The first name is "Éclair" in UTF-8. The names are created out of order, and one appears twice
  // to test how equal names are placed.
  for (const char* name : {"%C3%89clair", "Banana", "apple", "Banana"}) {
    ASSERT_TRUE(answer("anna", "createPlaylist", std::string("name=") + name + "&songId=" + song_id("Dawn"), "playlist")
                    .is_object());
  }
  // Naming ben in the request changes nothing: anna still gets her own four playlists.
  const json list = answer("anna", "getPlaylists", "username=ben", "playlists")["playlist"];
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> names;
  for (const auto& p : list) {
    names.push_back(p["name"]);
    // The listing gives a summary of each playlist, so the songs are counted but not included.
    EXPECT_FALSE(p.contains("entry"));
    EXPECT_FALSE(p.contains("coverArt"));
    EXPECT_EQ(p["songCount"], 1);
  }
  // Plain byte order would put both Bananas before apple. The last literal is split because the c
  // of "clair" is a hex digit and would be read as part of the escape.
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "Banana", "Banana", "\xc3\x89" "clair"}));
  // Equal names follow their ids, compared as numbers because as text "10" would come before "9".
  EXPECT_LT(std::stoll(list[1]["id"].get<std::string>()), std::stoll(list[2]["id"].get<std::string>()));
}

TEST_F(UserData, AnswersMatchTheSchemas) {
  // Skips with the given reason when the schema check can't run, so such a machine reports no
  // failure.
  if (const auto why = tavro_test::SchemaCheck::skipped()) GTEST_SKIP() << *why;
  tavro_test::SchemaCheck schemas(tmp_.path());
  // Made with a comment, and with Dawn starred right after, so that the optional fields appear in
  // the answers being checked.
  const std::string id =
      answer("anna", "createPlaylist", "name=S&comment=c&songId=" + song_id("Dawn") + "&songId=" + song_id("Untitled"),
             "playlist")["id"];
  ASSERT_EQ(status_or_error("anna", "star", "id=" + song_id("Dawn")), "ok");
  struct Call {
    std::string method, query, schema;
  };
  // Each call runs twice, once for XML and once for JSON, so it has to succeed when repeated:
  // createPlaylist makes two lists named T, and star and unstar are simply done again. The last
  // one fails on purpose, to check the form of an error.
  const std::vector<Call> calls = {
      {"getPlaylists", "", "endpoints/getPlaylists/GetPlaylistsResponse.json"},
      {"getPlaylist", "id=" + id, "endpoints/getPlaylist/GetPlaylistResponse.json"},
      {"createPlaylist", "name=T&songId=" + song_id("Two"), "endpoints/createPlaylist/CreatePlaylistResponse.json"},
      {"updatePlaylist", "playlistId=" + id + "&comment=d", "schemas/SubsonicResponse.json"},
      {"star", "id=" + song_id("One"), "schemas/SubsonicResponse.json"},
      {"unstar", "id=" + song_id("One"), "schemas/SubsonicResponse.json"},
      {"scrobble", "id=" + song_id("One"), "schemas/SubsonicResponse.json"},
      {"getPlaylist", "id=x", "schemas/SubsonicResponse.json"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.method + "?" + c.query);
    // An empty text means that the check found nothing to complain about; otherwise its complaint
    // is printed by the failed comparison.
    EXPECT_EQ(schemas.xml(raw("anna", c.method, c.query).body), "");
    // An empty query is replaced as a whole, so the request doesn't begin with a stray "&".
    EXPECT_EQ(schemas.json(c.schema, raw("anna", c.method, c.query.empty() ? "f=json" : c.query + "&f=json").body), "");
  }
}

}  // namespace
}  // namespace tavro::server::subsonic
