/*
 * Asks the browsing methods for folders, artists, albums, songs and directories over a running
 * test server and compares the answers with a fixed music collection. Three users give three
 * views: anna and ben each see a library of their own and a common one, and cara sees none. Ids
 * are computed with the same functions the server code offers, and plays, stars and levels are
 * written straight to the database before the request that should show them. Refusals are run from
 * tables, so that a foreign item and an unknown one can be seen to get the same answer.
 */
#include "server/subsonic/browsing.h"

#include "library/db/ids.h"
#include "library/query/plays.h"
#include "library/users/stars.h"
#include "music_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace tavro::server::subsonic {
namespace {

namespace library = tavro_core::library;
using nlohmann::json;
using tavro_core::ids::album_id;
using tavro_core::ids::artist_id;

class Browsing : public tavro_test::MusicServer {
 protected:
  // The names of the artists of a getArtists or getIndexes answer, letter by letter.
  static std::vector<std::pair<std::string, std::vector<std::string>>> letters(const json& answer) {
    // A vector of pairs keeps the order of the answer, so comparing it also checks the order of
    // the letters and of the names under each. The answer must contain "index", since reading a
    // missing key of a const json is undefined.
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& index : answer["index"]) {
      std::vector<std::string> names;
      for (const auto& a : index["artist"]) names.push_back(a["name"]);
      out.emplace_back(index["name"], names);
    }
    return out;
  }
  // Strings are taken without their quotes and other values as JSON text, so a number 5 becomes
  // "5". Each item must have the key.
  static std::vector<std::string> values(const json& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item[key].is_string() ? item[key].get<std::string>() : item[key].dump());
    return out;
  }
};

TEST_F(Browsing, MusicFoldersAreTheLibrariesEachUserSees) {
  const auto names = [&](const std::string& user) {
    return values(answer(user, "getMusicFolders", "", "musicFolders")["musicFolder"], "name");
  };
  EXPECT_EQ(names("anna"), (std::vector<std::string>{"anna_music", "common"}));
  // The order is not alphabetical: common comes before ben_music.
  EXPECT_EQ(names("ben"), (std::vector<std::string>{"common", "ben_music"}));
  EXPECT_EQ(names("cara"), std::vector<std::string>{});
  const json folders = answer("anna", "getMusicFolders", "", "musicFolders");
  // A folder's id is a JSON number, unlike a song's id, which goes out as a string.
  EXPECT_TRUE(folders["musicFolder"][0]["id"].is_number_integer());
  // A user without libraries gets an empty array, not a missing key or an error.
  EXPECT_EQ(answer("cara", "getMusicFolders", "", "musicFolders"), (json{{"musicFolder", json::array()}}));
}

TEST_F(Browsing, ArtistIndexByLetterForEachUser) {
  using Letters = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // The Beatniks files under B; 9 Lives under "#", before the letters.
  EXPECT_EQ(letters(answer("anna", "getArtists", "", "artists")),
            (Letters{{"#", {"9 Lives"}},
                     {"A", {"Alpha Band"}},
                     {"B", {"The Beatniks"}},
                     {"S", {"Shared Artist"}},
                     {"V", {"Various Artists"}}}));
  // Only the common library's artist appears for both users; anna's own artists stay out of ben's
  // index, and Ben Band out of hers.
  EXPECT_EQ(letters(answer("ben", "getArtists", "", "artists")),
            (Letters{{"B", {"Ben Band"}}, {"S", {"Shared Artist"}}}));

  const json artists = answer("anna", "getArtists", "", "artists");
  EXPECT_EQ(artists["ignoredArticles"], "The");
  EXPECT_FALSE(artists.contains("lastModified"));
  // Index 1 is the letter A, because "#" takes place 0. The whole object is compared, so an
  // additional key, such as a star nobody set, would fail here.
  EXPECT_EQ(artists["index"][1]["artist"][0],
            (json{{"albumCount", 2}, {"coverArt", artist_id("Alpha Band")}, {"id", artist_id("Alpha Band")},
                  {"name", "Alpha Band"}}));
  // Both methods must give the same index; they differ in lastModified, which only getIndexes
  // carries.
  const json indexes = answer("anna", "getIndexes", "", "indexes");
  EXPECT_EQ(indexes["lastModified"], 0);
  EXPECT_EQ(indexes["index"], artists["index"]);

  EXPECT_EQ(answer("cara", "getArtists", "", "artists"), (json{{"ignoredArticles", "The"}, {"index", json::array()}}));
  EXPECT_EQ(answer("cara", "getIndexes", "", "indexes"),
            (json{{"ignoredArticles", "The"}, {"index", json::array()}, {"lastModified", 0}}));
}

TEST_F(Browsing, ArtistListsItsAlbumsAndThoseItAppearsOn) {
  const json alpha = answer("anna", "getArtist", "id=" + artist_id("Alpha Band"), "artist");
  EXPECT_EQ(alpha["name"], "Alpha Band");
  EXPECT_EQ(alpha["albumCount"], 2);
  // Alpha Band's two albums are listed in this order, and the count above agrees with the length
  // of the list.
  EXPECT_EQ(values(alpha["album"], "name"), (std::vector<std::string>{"First Light", "Guest Album"}));
  EXPECT_FALSE(alpha.contains("starred"));

  // Only a track artist on Alpha Band's album.
  const json guest = answer("anna", "getArtist", "id=" + artist_id("Guest Star"), "artist");
  // Guest Star is not in anna's letter index, yet its id can still be opened and leads to the
  // album it plays on.
  EXPECT_EQ(values(guest["album"], "name"), std::vector<std::string>{"Guest Album"});
  EXPECT_EQ(guest["albumCount"], 1);

  // Upper-case hex comes back in lower case.
  std::string upper = artist_id("Alpha Band");
  // Starts at 3 to leave the "ar-" prefix in lower case; only the hex digits after it change.
  for (std::size_t i = 3; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(answer("anna", "getArtist", "id=" + upper, "artist")["id"], artist_id("Alpha Band"));

  // The star is set only now, because the check further up needs the artist without one.
  ASSERT_TRUE(db().set_starred(user_id("anna"), library::StarredItem::artist(std::nullopt, "Alpha Band"), true));
  EXPECT_TRUE(answer("anna", "getArtist", "id=" + artist_id("Alpha Band"), "artist")["starred"].is_string());

  struct Case {
    const char* name;
    std::string user;
    std::string query;
    json error;
  };
  // Code 10 is kept for a parameter that is not there at all. Malformed hex, an id of another
  // kind, an unknown name and an artist of someone else's library all give the same code 70 and
  // text, so the answer does not reveal that a hidden artist exists.
  const std::vector<Case> cases = {
      {"no id", "anna", "", error_of(10, "required parameter is missing: id")},
      {"odd hex", "anna", "id=ar-414", error_of(70, "artist not found")},
      {"not hex", "anna", "id=ar-zz", error_of(70, "artist not found")},
      {"album id", "anna", "id=" + album_id("Alpha Band", "First Light"), error_of(70, "artist not found")},
      {"unknown name", "anna", "id=" + artist_id("Nobody"), error_of(70, "artist not found")},
      {"another user's artist", "anna", "id=" + artist_id("Ben Band"), error_of(70, "artist not found")},
      {"user without libraries", "cara", "id=" + artist_id("Alpha Band"), error_of(70, "artist not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.user, "getArtist", c.query)["error"], c.error);
  }
}

TEST_F(Browsing, AlbumWithItsSongs) {
  // Recorded before the album is asked for, so that the play shows in the album's playCount and
  // played below; 1700000000 seconds is 2023-11-14T22:13:20Z.
  ASSERT_TRUE(library::record_play(db(), user_id("anna"), track("Dawn").path, 1700000000));
  const json album = answer("anna", "getAlbum", "id=" + album_id("Alpha Band", "First Light"), "album");
  EXPECT_EQ(values(album["song"], "title"), (std::vector<std::string>{"Dawn", "Noon"}));
  EXPECT_EQ(album["songCount"], 2);
  EXPECT_EQ(album["year"], 2001);
  EXPECT_EQ(album["id"], album_id("Alpha Band", "First Light"));
  EXPECT_EQ(album["parent"], artist_id("Alpha Band"));
  EXPECT_EQ(album["isDir"], true);
  // One play of one of the two songs counts as 1 for the album.
  EXPECT_EQ(album["playCount"], 1);
  EXPECT_EQ(album["played"], "2023-11-14T22:13:20Z");
  EXPECT_TRUE(album["created"].get<std::string>().ends_with("Z"));
  // The title is sent under three keys, and all of them must agree.
  for (const char* key : {"album", "name", "title"}) EXPECT_EQ(album[key], "First Light") << key;

  // The compilation is filed under Various Artists, each song keeping its artist.
  const json hits = answer("anna", "getAlbum", "id=" + album_id("Various Artists", "Hits"), "album");
  EXPECT_EQ(hits["artist"], "Various Artists");
  // The songs keep the names of their own artists, while the album artist appears separately in
  // displayAlbumArtist.
  EXPECT_EQ(values(hits["song"], "artist"), (std::vector<std::string>{"X One", "Y Two"}));
  EXPECT_EQ(hits["song"][0]["displayAlbumArtist"], "Various Artists");
  EXPECT_EQ(hits["song"][1]["artistId"], artist_id("Y Two"));

  // No album tag: the album id of the album artist alone.
  const json loose = answer("anna", "getAlbum", "id=" + album_id("9 Lives", std::nullopt), "album");
  for (const char* key : {"album", "name", "title"}) EXPECT_EQ(loose[key], "Unknown album") << key;
  EXPECT_EQ(loose["song"][0]["albumId"], album_id("9 Lives", std::nullopt));
  EXPECT_FALSE(loose.contains("year"));

  struct Case {
    const char* name;
    std::string user;
    std::string query;
    json error;
  };
  // A null json in the error column means that the call succeeds: reading "error" from an answer
  // without that key gives null. This is how ben's access to the common library is checked beside
  // the refusals.
  const std::vector<Case> cases = {
      {"no id", "anna", "", error_of(10, "required parameter is missing: id")},
      {"artist id", "anna", "id=" + artist_id("Alpha Band"), error_of(70, "album not found")},
      {"not hex", "anna", "id=al-xyz", error_of(70, "album not found")},
      {"title of another artist", "anna", "id=" + album_id("The Beatniks", "First Light"),
       error_of(70, "album not found")},
      {"missing title is not an empty one", "anna", "id=" + album_id("9 Lives", ""), error_of(70, "album not found")},
      {"another user's album", "anna", "id=" + album_id("Ben Band", "Ben Album"), error_of(70, "album not found")},
      {"grantee sees the shared album", "ben", "id=" + album_id("Shared Artist", "Common Album"), json()},
      {"user without libraries", "cara", "id=" + album_id("Shared Artist", "Common Album"),
       error_of(70, "album not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.user, "getAlbum", c.query)["error"], c.error);
  }
}

TEST_F(Browsing, SongObjectKeyByKey) {
  const auto noon = track("Noon");
  const std::string id = std::to_string(noon.id);
  // Two plays 100 seconds apart: the song must show a count of 2 and the time of the later one,
  // 22:13:20 plus 1:40, which is 22:15:00.
  ASSERT_TRUE(library::record_play(db(), user_id("anna"), noon.path, 1700000000));
  ASSERT_TRUE(library::record_play(db(), user_id("anna"), noon.path, 1700000100));
  ASSERT_TRUE(db().set_starred(user_id("anna"), library::StarredItem::track(noon.path), true));
  // 0.125 lies exactly halfway between two hundredths and is expected as 0.13, so the half is
  // rounded up. The value left out must not appear in replayGain at all.
  ASSERT_NO_FATAL_FAILURE(store_level("Noon", 0.125f, std::nullopt));

  json song = answer("anna", "getSong", "id=" + id, "song");
  ASSERT_TRUE(song.is_object());
  // The time of the star is that of the test run and cannot be written down, so it is checked for
  // its type and then removed before the full comparison.
  EXPECT_TRUE(song["starred"].is_string());
  song.erase("starred");
  // Asserted first because reading a missing key here would quietly insert a null, and converting
  // that to a number would throw.
  ASSERT_TRUE(song.contains("duration") && song.contains("bitRate") && song.contains("size"));
  const std::uint64_t size = song["size"];
  EXPECT_EQ(size, noon.size);
  // Bits divided by milliseconds are kilobits per second: 16000 bytes over 1000 ms give 128. The
  // integer division drops any fraction.
  EXPECT_EQ(song["bitRate"], size * 8 / static_cast<std::uint64_t>(*noon.duration_ms));
  const std::string al = album_id("Alpha Band", "First Light");
  // Comparing the whole object catches keys that are missing as well as keys that are too many.
  // The bit rate is copied from the answer because it was checked just above; the duration is in
  // whole seconds, with the rest cut off.
  EXPECT_EQ(song, (json{{"album", "First Light"},
                        {"albumId", al},
                        {"artist", "Alpha Band"},
                        {"artistId", artist_id("Alpha Band")},
                        {"bitRate", song["bitRate"]},
                        {"contentType", "audio/mpeg"},
                        {"coverArt", al},
                        {"discNumber", 1},
                        {"displayAlbumArtist", "Alpha Band"},
                        {"duration", *noon.duration_ms / 1000},
                        {"genre", "Rock"},
                        {"id", id},
                        {"isDir", false},
                        {"isVideo", false},
                        {"mediaType", "song"},
                        {"parent", al},
                        {"path", "Alpha Band/First Light/02 Noon.mp3"},
                        {"playCount", 2},
                        {"played", "2023-11-14T22:15:00Z"},
                        {"replayGain", {{"trackGain", 0.13}}},
                        {"size", size},
                        {"suffix", "mp3"},
                        {"title", "Noon"},
                        {"track", 2},
                        {"type", "music"},
                        {"year", 2001}}));

  // The keys go out sorted in the XML too.
  const tavro_test::HttpAnswer xml = raw("anna", "getSong", "id=" + id);
  // The attributes are compared as text, since a parsed document would not show their order.
  EXPECT_NE(xml.body.find("<song album=\"First Light\" albumId="), std::string::npos) << xml.body;
  EXPECT_LT(xml.body.find("isDir="), xml.body.find("isVideo="));

  // A song by a track artist differs from its album artist.
  const json feature = answer("anna", "getSong", "id=" + song_id("Feature"), "song");
  EXPECT_EQ(feature["artist"], "Guest Star");
  EXPECT_EQ(feature["artistId"], artist_id("Guest Star"));
  // The song names its track artist, but its album id is still built from the album artist, so it
  // leads to the album where Alpha Band files it.
  EXPECT_EQ(feature["displayAlbumArtist"], "Alpha Band");
  EXPECT_EQ(feature["albumId"], album_id("Alpha Band", "Guest Album"));

  // Another user sees neither plays nor stars of anna.
  const json shared = answer("ben", "getSong", "id=" + song_id("Together"), "song");
  EXPECT_EQ(shared["contentType"], "audio/flac");
  EXPECT_FALSE(shared.contains("playCount"));
}

TEST_F(Browsing, SongIdsThatFindNothing) {
  const std::string id = song_id("Dawn");
  // %2B is an encoded plus sign, which may stand before the number; a bare plus would mean a blank
  // in form encoding.
  EXPECT_EQ(answer("anna", "getSong", "id=%2B" + id, "song")["title"], "Dawn");
  struct Case {
    const char* name;
    std::string user;
    std::string query;
  };
  // An id that cannot be read as a number is answered like one that matches no track.
  // 9223372036854775808 is one more than the largest signed 64-bit number, so it must be refused
  // and not wrap round to a negative id.
  const std::vector<Case> cases = {
      {"trailing blank", "anna", "id=" + id + "%20"},
      {"hex", "anna", "id=0x1"},
      {"empty", "anna", "id="},
      {"beyond 64 bits", "anna", "id=9223372036854775808"},
      {"no such track", "anna", "id=999999"},
      {"a library the user may not see", "ben", "id=" + id},
      {"user without libraries", "cara", "id=" + song_id("Together")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.user, "getSong", c.query)["error"], error_of(70, "song not found"));
  }
  // A missing id is code 10, while the empty one in the table is code 70: being present is enough
  // to pass the first check.
  EXPECT_EQ(call("anna", "getSong")["error"], error_of(10, "required parameter is missing: id"));
}

TEST_F(Browsing, DirectoriesOfArtistsAndAlbums) {
  std::string upper = artist_id("Alpha Band");
  // Same change as in the artist test, with the prefix left alone, but here the answer is expected
  // to repeat the upper-case id.
  for (std::size_t i = 3; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const json artist = answer("anna", "getMusicDirectory", "id=" + upper, "directory");
  EXPECT_EQ(artist["id"], upper);  // echoed as sent
  EXPECT_EQ(artist["name"], "Alpha Band");
  EXPECT_FALSE(artist.contains("parent"));
  EXPECT_EQ(values(artist["child"], "title"), (std::vector<std::string>{"First Light", "Guest Album"}));
  // The child's parent is the id in its usual lower case, so it differs from the directory's own
  // id when that was sent in capitals.
  EXPECT_EQ(artist["child"][0]["parent"], artist_id("Alpha Band"));

  // An album directory has its artist as parent, while an artist directory has no parent; going up
  // from a song leads to the album and from there to the artist.
  const std::string al = album_id("Alpha Band", "First Light");
  const json album = answer("anna", "getMusicDirectory", "id=" + al, "directory");
  EXPECT_EQ(album["name"], "First Light");
  EXPECT_EQ(album["parent"], artist_id("Alpha Band"));
  EXPECT_EQ(values(album["child"], "title"), (std::vector<std::string>{"Dawn", "Noon"}));
  EXPECT_EQ(album["child"][0]["parent"], al);
  // An album without a title still needs a name to show, the same one getAlbum gives.
  EXPECT_EQ(answer("anna", "getMusicDirectory", "id=" + album_id("9 Lives", std::nullopt), "directory")["name"],
            "Unknown album");

  struct Case {
    const char* name;
    std::string user;
    std::string query;
    json error;
  };
  // Artists and albums share one error text here, whichever kind of id failed. A song's id is
  // refused too, although the song exists, because a song is not a directory.
  const std::vector<Case> cases = {
      {"no id", "anna", "", error_of(10, "required parameter is missing: id")},
      {"no such album", "anna", "id=" + album_id("Alpha Band", "Nothing"), error_of(70, "directory not found")},
      {"song id", "anna", "id=" + song_id("Dawn"), error_of(70, "directory not found")},
      {"not hex", "anna", "id=ar-xyz", error_of(70, "directory not found")},
      {"artist of another user", "anna", "id=" + artist_id("Ben Band"), error_of(70, "directory not found")},
      {"user without libraries", "cara", "id=" + al, error_of(70, "directory not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.user, "getMusicDirectory", c.query)["error"], c.error);
  }
}

}  // namespace
}  // namespace tavro::server::subsonic
