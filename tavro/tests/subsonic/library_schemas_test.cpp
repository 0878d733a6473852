/*
 * Validates server answers against the XML and JSON schemas, asking for the same data once in each
 * format. Stars and a play are stored first, so that the answers have those annotations to check.
 * A table of calls then runs as anna, followed by a few listings for ben and cara. The song with a
 * level comes last, since its XML form needs a check of its own.
 */
#include "server/subsonic/objects.h"

#include "library/db/ids.h"
#include "library/query/plays.h"
#include "library/users/stars.h"
#include "music_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace tavro::server::subsonic {
namespace {

namespace library = tavro_core::library;
using tavro_core::ids::album_id;
using tavro_core::ids::artist_id;

// Every listing method over the generated library, with stars, plays and a
// level in its objects, validated in both formats.
class LibrarySchemas : public tavro_test::MusicServer {
 protected:
  // GTEST_SKIP returns from here at once, so when the checker gives a reason not to run, the
  // server fixture is not set up and the test body does not start.
  void SetUp() override {
    if (auto why = tavro_test::SchemaCheck::skipped()) GTEST_SKIP() << *why;
    tavro_test::MusicServer::SetUp();
  }
};

TEST_F(LibrarySchemas, EveryAnswerMatchesTheSchemas) {
  const auto anna = user_id("anna");
  const auto noon = track("Noon");
  // These use ASSERT because the calls below would still validate without the stars and the play,
  // and would then check less than intended.
  ASSERT_TRUE(db().set_starred(anna, library::StarredItem::track(noon.path), true));
  ASSERT_TRUE(db().set_starred(anna, library::StarredItem::artist(std::nullopt, "Alpha Band"), true));
  ASSERT_TRUE(db().set_starred(anna, library::StarredItem::album(std::nullopt, "Alpha Band", "First Light"), true));
  ASSERT_TRUE(library::record_play(db(), anna, noon.path, 1700000000));

  struct Call {
    std::string method;
    std::string schema;  // the endpoint's folder and file
    std::string query;
  };
  // The folder keeps the method's name and the file starts with a capital: getArtist gives
  // endpoints/getArtist/GetArtistResponse.json.
  const auto endpoint = [](const std::string& m) {
    std::string file = m;
    file[0] = static_cast<char>(std::toupper(file[0]));
    return "endpoints/" + m + "/" + file + "Response.json";
  };
  // Methods that appear twice are asked for different shapes: an album with a title and one
  // without, a directory by artist id and by album id, a filled list and one of size 0.
  const std::vector<Call> calls = {
      {"getMusicFolders", endpoint("getMusicFolders"), ""},
      {"getIndexes", endpoint("getIndexes"), ""},
      {"getArtists", endpoint("getArtists"), ""},
      {"getArtist", endpoint("getArtist"), "id=" + artist_id("Alpha Band")},
      {"getAlbum", endpoint("getAlbum"), "id=" + album_id("Alpha Band", "First Light")},
      {"getAlbum", endpoint("getAlbum"), "id=" + album_id("9 Lives", std::nullopt)},
      {"getSong", endpoint("getSong"), "id=" + std::to_string(noon.id)},
      {"getMusicDirectory", endpoint("getMusicDirectory"), "id=" + artist_id("Alpha Band")},
      {"getMusicDirectory", endpoint("getMusicDirectory"), "id=" + album_id("Alpha Band", "First Light")},
      {"getAlbumList", endpoint("getAlbumList"), "type=alphabeticalByName"},
      {"getAlbumList2", endpoint("getAlbumList2"), "type=frequent"},
      {"getAlbumList2", endpoint("getAlbumList2"), "type=newest&size=0"},
      {"getRandomSongs", endpoint("getRandomSongs"), "size=50"},
      {"getGenres", endpoint("getGenres"), ""},
      {"search2", "endpoints/search2/Search2Response.json", "query=alpha"},
      {"search3", "endpoints/search3/Search3Response.json", ""},
      {"getStarred", endpoint("getStarred"), ""},
      {"getStarred2", endpoint("getStarred2"), ""},
      {"getUser", endpoint("getUser"), "username=ben"},
      {"getScanStatus", endpoint("getScanStatus"), ""},
      {"getSong", endpoint("getSong"), "id=nothing"},  // a refusal
  };
  const tavro_test::SchemaCheck check(tmp_.path());
  for (const auto& c : calls) {
    SCOPED_TRACE(c.method + "?" + c.query);
    const auto xml = raw("anna", c.method, c.query);
    // A refusal also comes with HTTP status 200; its error is in the body, so the last row goes
    // through the same checks.
    ASSERT_EQ(xml.status, 200);
    // The checker returns an empty string for a valid body, so a failed comparison prints what it
    // returned.
    EXPECT_EQ(check.xml(xml.body), "");
    // Without f the answer is XML. The & is added only where another parameter comes before it.
    const auto json = raw("anna", c.method, c.query.empty() ? "f=json" : c.query + "&f=json");
    EXPECT_EQ(check.json(c.schema, json.body), "");
  }
  // Users who see little or nothing answer valid empty lists.
  for (const char* user : {"ben", "cara"}) {
    for (const char* method : {"getIndexes", "getArtists", "getStarred2", "getMusicFolders"}) {
      SCOPED_TRACE(std::string(user) + " " + method);
      EXPECT_EQ(check.xml(raw(user, method).body), "");
      EXPECT_EQ(check.json(endpoint(method), raw(user, method, "f=json").body), "");
    }
  }

  // A song with a level carries the replayGain element, which the JSON schema
  // knows; the 1.16.1 XML schema has no child elements in a song, so its
  // XML form is checked by hand.
  ASSERT_NO_FATAL_FAILURE(store_level("Noon", -3.5f, 0.5f));
  const std::string song = "id=" + std::to_string(noon.id);
  // The level is stored after the table has run, because a replayGain child would make the XML
  // check fail for rows whose answers contain this song.
  EXPECT_EQ(check.json(endpoint("getSong"), raw("anna", "getSong", song + "&f=json").body), "");
  const std::string xml = raw("anna", "getSong", song).body;
  // Including </song> in the text requires replayGain to be the last child of the song.
  EXPECT_NE(xml.find("<replayGain trackGain=\"-3.5\" trackPeak=\"0.5\"/></song>"), std::string::npos) << xml;
}

}  // namespace
}  // namespace tavro::server::subsonic
