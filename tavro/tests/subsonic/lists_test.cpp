/*
 * Sends list, search, account and scan requests to the fixture's server and compares the parsed
 * answers with exact names, counts and errors. The three users see different amounts of music, six
 * albums for anna, two for ben and none for cara, so one query has a different right answer for
 * each. Tests store plays, stars and levels straight in the database and read them back through
 * the server. Some write to the database file from outside the server, to show that later answers
 * follow such changes. One test compares bodies byte for byte with what the tree writers produce.
 */
#include "server/subsonic/lists.h"

#include "library/db/ids.h"
#include "library/query/plays.h"
#include "library/users/stars.h"
#include "music_fixture.h"
#include "server/subsonic/envelope.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tavro::server::subsonic {
namespace {

namespace library = tavro_core::library;
using nlohmann::json;
using tavro_core::ids::album_id;
using tavro_core::ids::artist_id;
using Names = std::vector<std::string>;

// The helpers reduce answers to plain values, so that a test can state a whole list, order
// included, in one comparison.
class Lists : public tavro_test::MusicServer {
 protected:
  // Songs carry their name under title, so song lists pass that as the key. The key has to exist
  // in each item, since operator[] on a const json does not add it. A null list iterates as empty.
  static Names names(const json& list, const char* key = "name") {
    Names out;
    for (const auto& item : list) out.push_back(item[key]);
    return out;
  }
  // The order is left as the server sent it, so comparing the result also checks the sorting.
  Names album_list(const std::string& user, const std::string& query) {
    return names(answer(user, "getAlbumList2", query, "albumList2")["album"]);
  }
  // ASSERT_TRUE leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end
  // the test too. at is in Unix seconds.
  void play(const std::string& user, const std::string& title, std::int64_t at) {
    ASSERT_TRUE(library::record_play(db(), user_id(user), track(title).path, at));
  }
  // Every list answer of a user, the random ones as sorted ids; getAlbum of
  // every album the user sees.
  json every_answer(const std::string& user) {
    json out;
    out["artists"] = answer(user, "getArtists", "", "artists");
    for (const char* type : {"newest", "alphabeticalByName", "alphabeticalByArtist", "frequent", "recent", "starred",
                             "byGenre", "highest"}) {
      out[type] = answer(user, "getAlbumList2", std::string("type=") + type + "&size=500", "albumList2");
    }
    // A fromYear above toYear asks for the years in descending order, here from 2100 down to 1900.
    out["byYear"] = answer(user, "getAlbumList2", "type=byYear&fromYear=2100&toYear=1900", "albumList2");
    // Random lists change order between calls, so the ids are sorted to make two answers
    // comparable. That works only while size exceeds what the user has; with fewer places than
    // items, the choice itself would vary.
    const auto sorted_ids = [](const json& list) {
      std::vector<std::string> ids;
      for (const auto& item : list) ids.push_back(item["id"]);
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    out["random"] = sorted_ids(answer(user, "getAlbumList2", "type=random&size=500", "albumList2")["album"]);
    out["randomSongs"] = sorted_ids(answer(user, "getRandomSongs", "size=500", "randomSongs")["song"]);
    // The empty query lists everything, and mid is there for the test that renames a track to
    // Midday.
    for (const char* query : {"a", "band", "mid", ""}) {
      out[std::string("search ") + query] =
          answer(user, "search3", std::string("query=") + query + "&songCount=500", "searchResult3");
    }
    // The ids come from the list fetched above, so getAlbum is asked about the albums this user
    // was shown, and that list has to be filled in first.
    for (const auto& album : out["alphabeticalByName"]["album"]) {
      const std::string id = album["id"];
      out["album " + id] = answer(user, "getAlbum", "id=" + id, "album");
    }
    return out;
  }
};

TEST(SearchText, TrimsBlanksAndQuotes) {
  struct Row {
    const char* sent;
    const char* text;
  };
  // Blanks and quotes go from both ends in any mixture, but a quote inside the text stays, as in
  // al"pha. Blanks include the no-break space (C2 A0) and the em space (E2 80 83), not just ASCII
  // ones.
  const Row rows[] = {
      {"", ""}, {"  alpha ", "alpha"}, {"\"\"", ""}, {" \"alpha band\" ", "alpha band"},
      {"\"\" x \"\"", "x"}, {"\xc2\xa0" "alpha\xe2\x80\x83", "alpha"}, {"al\"pha", "al\"pha"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sent);
    EXPECT_EQ(browse::search_text(row.sent), row.text);
  }
}

TEST_F(Lists, AlbumListsOfEveryType) {
  // Everything anna sees, by title; no title sorts as the empty one.
  const Names by_name = {"Unknown album", "Common Album", "First Light",
                         "Guest Album", "Hits", "Second Wind"};
  EXPECT_EQ(album_list("anna", "type=alphabeticalByName&size=50"), by_name);
  // The untitled album leads because its artist, 9 Lives, starts with a digit, which sorts before
  // letters. Hits, by Various Artists, comes last.
  EXPECT_EQ(album_list("anna", "type=alphabeticalByArtist&size=50"),
            (Names{"Unknown album", "First Light", "Guest Album", "Second Wind", "Common Album", "Hits"}));
  EXPECT_EQ(album_list("anna", "type=byYear&fromYear=1995&toYear=2003"),
            (Names{"Second Wind", "First Light", "Guest Album"}));
  // Swapping the years gives the same albums in reverse order. %2B is an encoded plus sign, which
  // a year may carry.
  EXPECT_EQ(album_list("anna", "type=byYear&fromYear=2003&toYear=%2B1995"),
            (Names{"Guest Album", "First Light", "Second Wind"}));
  EXPECT_EQ(album_list("anna", "type=newest&size=50").size(), 6u);
  EXPECT_EQ(album_list("ben", "type=alphabeticalByName"), (Names{"Ben Album", "Common Album"}));
  EXPECT_EQ(album_list("cara", "type=alphabeticalByName"), Names{});
  // No plays or stars are stored yet and byGenre is sent without a genre, so these lists have
  // nothing to show.
  for (const char* type : {"byGenre", "highest", "frequent", "recent", "starred"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(album_list("anna", std::string("type=") + type), Names{});
  }
  // Both names answer the same list under their own element.
  EXPECT_EQ(answer("anna", "getAlbumList", "type=alphabeticalByName&size=50", "albumList")["album"],
            answer("anna", "getAlbumList2", "type=alphabeticalByName&size=50", "albumList2")["album"]);

  // Default size, an empty size, paging and offsets that would overflow.
  EXPECT_EQ(album_list("anna", "type=alphabeticalByName&size=").size(), 6u);
  // Offsets count from zero: 1 skips Unknown album, and the next two follow.
  EXPECT_EQ(album_list("anna", "type=alphabeticalByName&size=2&offset=1"), (Names{"Common Album", "First Light"}));
  // Zero is taken as a real size, unlike the empty value above, which falls back to the default.
  EXPECT_EQ(album_list("anna", "type=alphabeticalByName&size=0"), Names{});
  EXPECT_EQ(album_list("anna", "type=alphabeticalByName&size=1000&offset=5"), Names{"Second Wind"});
  // These are the largest unsigned and the largest signed 64-bit values. Adding the size of 500 to
  // either passes the end of its type, and a wrapped sum could land back inside the list.
  for (const char* type : {"newest", "alphabeticalByName"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(album_list("anna", std::string("type=") + type + "&size=500&offset=18446744073709551615"), Names{});
    EXPECT_EQ(album_list("anna", std::string("type=") + type + "&size=500&offset=9223372036854775807"), Names{});
  }
  // Of six albums, offset 5 leaves one, although two are asked for.
  EXPECT_EQ(album_list("anna", "type=newest&size=2&offset=5").size(), 1u);

  struct Case {
    const char* name;
    std::string query;
    json error;
  };
  // A year that cannot be read counts as missing and gives code 10, while an unreadable size or
  // offset gives code 0 and names the parameter. 65536 is two to the sixteenth, the first value
  // that does not fit in 16 bits.
  const std::vector<Case> cases = {
      {"no type", "", error_of(10, "required parameter is missing: type")},
      {"upper case", "type=NEWEST", error_of(0, "unknown list type: NEWEST")},
      {"negative size", "type=newest&size=-1", error_of(0, "size: not a number")},
      {"bad offset", "type=newest&offset=x", error_of(0, "offset: not a number")},
      {"no fromYear", "type=byYear&toYear=2000", error_of(10, "required parameter is missing: fromYear")},
      {"bad fromYear", "type=byYear&fromYear=x&toYear=2000", error_of(10, "required parameter is missing: fromYear")},
      {"toYear beyond 16 bits", "type=byYear&fromYear=1&toYear=65536",
       error_of(10, "required parameter is missing: toYear")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("anna", "getAlbumList2", c.query)["error"], c.error);
  }
}

TEST_F(Lists, PlayedAndStarredAlbums) {
  ASSERT_NO_FATAL_FAILURE(play("anna", "Breeze", 1000));
  ASSERT_NO_FATAL_FAILURE(play("anna", "Dawn", 2000));
  ASSERT_NO_FATAL_FAILURE(play("anna", "Noon", 1500));
  ASSERT_NO_FATAL_FAILURE(play("anna", "Together", 3000));
  ASSERT_NO_FATAL_FAILURE(play("ben", "Private", 4000));
  // An album's plays are the sum over its tracks: First Light has two, from Dawn and Noon, and the
  // other two albums have one each.
  EXPECT_EQ(album_list("anna", "type=frequent"), (Names{"First Light", "Common Album", "Second Wind"}));
  // The order follows each album's latest play: 3000, then 2000, then 1000. First Light counts by
  // Dawn's 2000, although Noon's 1500 was recorded after it.
  EXPECT_EQ(album_list("anna", "type=recent"), (Names{"Common Album", "First Light", "Second Wind"}));
  // Plays belong to the user who made them, so ben's list shows his own play and none of anna's.
  EXPECT_EQ(album_list("ben", "type=recent"), (Names{"Ben Album"}));
  EXPECT_EQ(album_list("cara", "type=recent"), Names{});
  const json first = answer("anna", "getAlbumList2", "type=frequent&size=1", "albumList2")["album"][0];
  EXPECT_EQ(first["playCount"], 2);
  // 2000 seconds after the epoch is 33 minutes and 20 seconds past midnight.
  EXPECT_EQ(first["played"], "1970-01-01T00:33:20Z");

  const auto anna = user_id("anna");
  ASSERT_TRUE(db().set_starred(anna, library::StarredItem::album(std::nullopt, "Various Artists", "Hits"), true));
  ASSERT_TRUE(db().set_starred(anna, library::StarredItem::album(std::nullopt, "Alpha Band", "First Light"), true));
  // A star of an album anna cannot see lists nothing.
  ASSERT_TRUE(db().set_starred(anna, library::StarredItem::album(std::nullopt, "Ben Band", "Ben Album"), true));
  // First Light comes first although Hits was starred before it, so the list is not in the order
  // of starring.
  EXPECT_EQ(album_list("anna", "type=starred"), (Names{"First Light", "Hits"}));
  EXPECT_TRUE(answer("anna", "getAlbumList2", "type=starred", "albumList2")["album"][0]["starred"].is_string());
}

TEST_F(Lists, RandomAlbumsAndSongs) {
  // Six albums: twenty calls in one order would be a broken shuffle.
  const Names first = album_list("anna", "type=random&size=10");
  EXPECT_EQ(first.size(), 6u);
  bool differs = false;
  // Six albums have 720 orders, so twenty fair shuffles that all match the first are practically
  // impossible. The loop stops at the first difference.
  for (int i = 0; i < 20 && !differs; ++i) differs = album_list("anna", "type=random&size=10") != first;
  EXPECT_TRUE(differs);
  EXPECT_EQ(album_list("anna", "type=random&size=2&offset=5").size(), 1u);

  const json songs = answer("anna", "getRandomSongs", "size=3", "randomSongs")["song"];
  EXPECT_EQ(songs.size(), 3u);
  // All eight of anna's songs fit in the default size, and a size beyond what ben has returns just
  // his two.
  EXPECT_EQ(answer("anna", "getRandomSongs", "", "randomSongs")["song"].size(), 8u);
  EXPECT_EQ(answer("ben", "getRandomSongs", "size=1000", "randomSongs")["song"].size(), 2u);
  // A user without music still gets the song member, as an empty array.
  EXPECT_EQ(answer("cara", "getRandomSongs", "", "randomSongs"), (json{{"song", json::array()}}));
  EXPECT_EQ(call("anna", "getRandomSongs", "size=-1")["error"], error_of(0, "size: not a number"));
}

// A count past what a play count holds, as only another program could
// store it, fails only the answers that show its track, with the error
// reading it gives; a sum of an album's counts past 64 bits likewise fails
// only the answers that show that album.
TEST_F(Lists, CountsPastTheirRangeFailOnlyTheAnswersShowingThem) {
  ASSERT_NO_FATAL_FAILURE(play("anna", "Dawn", 2000));
  ASSERT_NO_FATAL_FAILURE(play("anna", "Noon", 2100));
  ASSERT_NO_FATAL_FAILURE(play("anna", "Breeze", 2200));
  // SQLite reports the path of the open database, so that other programs can be pointed at the
  // same file.
  const std::filesystem::path file = sqlite3_db_filename(db().handle(), "main");
  // The sqlite3 command runs as a process of its own, so the server has no call through which to
  // learn of the change. The statement stands in double quotes for the shell, which is why the SQL
  // uses only single quotes.
  const auto write = [&](const std::string& sql) {
    ASSERT_EQ(tavro_test::run("sqlite3 '" + file.string() + "' \"" + sql + "\""), 0) << sql;
  };
  const json failed = error_of(0, "server error");
  const std::string dawn = song_id("Dawn");
  const std::string first_light = "id=" + album_id("Alpha Band", "First Light");
  const std::string second_wind = "id=" + album_id("The Beatniks", "Second Wind");
  // Maps album names to play counts; an album whose answer has no playCount gets null.
  const auto album_plays = [&](const std::string& query) {
    std::map<std::string, json> out;
    const json list = answer("anna", "getAlbumList2", query, "albumList2");
    for (const auto& album : list["album"]) {
      out[album["name"]] = album.value("playCount", json());
    }
    return out;
  };
  const Names by_name = album_list("anna", "type=alphabeticalByName&size=500");
  // A page that starts one past First Light leaves that album out. Its position is looked up, so
  // the test does not depend on where the fixture's albums sort.
  const auto at = std::find(by_name.begin(), by_name.end(), "First Light") - by_name.begin();
  // Were First Light the last album, that page would be empty and would prove nothing.
  ASSERT_LT(at + 1, static_cast<std::ptrdiff_t>(by_name.size()));
  const std::string after_first_light = "type=alphabeticalByName&size=500&offset=" + std::to_string(at + 1);

  // 4294967296 is two to the 32nd, one more than an unsigned 32-bit number holds. The track's own
  // count cannot be read, but the album's sum is kept in 64 bits: with Noon's single play it is
  // 4294967297.
  ASSERT_NO_FATAL_FAILURE(write("UPDATE plays SET count = 4294967296 WHERE rel_path LIKE '%Dawn.flac'"));
  EXPECT_EQ(call("anna", "getSong", "id=" + dawn)["error"], failed);
  EXPECT_EQ(call("anna", "getAlbum", first_light)["error"], failed);
  EXPECT_EQ(answer("anna", "getAlbum", second_wind, "album")["song"][0]["playCount"], 1);
  EXPECT_EQ(answer("anna", "getSong", "id=" + song_id("Noon"), "song")["playCount"], 1);
  // The album's sum still holds: the album lists show it.
  EXPECT_EQ(album_plays("type=alphabeticalByName&size=500")["First Light"], 4294967297ull);
  EXPECT_EQ(album_plays("type=random&size=500")["First Light"], 4294967297ull);
  // A random song is that track or another; only the track fails.
  int answered = 0;
  int refused = 0;
  // The loop ends once both outcomes have been seen. If anna's eight songs are equally likely, 400
  // draws without Dawn have a chance far below one in a billion.
  for (int i = 0; i < 400 && (answered == 0 || refused == 0); ++i) {
    const json envelope = call("anna", "getRandomSongs", "size=1");
    if (envelope["status"] == "ok") {
      ++answered;
      EXPECT_NE(envelope["randomSongs"]["song"][0]["id"], dawn);
    } else {
      ++refused;
      EXPECT_EQ(envelope["error"], failed);
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);

  // Each count fits in a signed 64-bit number, whose limit is about 9.22e18, but the two together
  // make 1e19 and do not. The album's sum now fails as well as the tracks.
  ASSERT_NO_FATAL_FAILURE(write("UPDATE plays SET count = 5000000000000000000 WHERE rel_path LIKE '%Dawn.flac' OR "
                                "rel_path LIKE '%Noon.mp3'"));
  EXPECT_EQ(call("anna", "getAlbumList2", "type=alphabeticalByName&size=500")["error"], failed);
  EXPECT_EQ(call("anna", "getArtist", "id=" + artist_id("Alpha Band"))["error"], failed);
  // First Light is not on this page, so its sum does not spoil the answer.
  EXPECT_EQ(album_plays(after_first_light)["Second Wind"], 1);
  EXPECT_EQ(answer("anna", "getAlbum", second_wind, "album")["playCount"], 1);
  EXPECT_EQ(call("anna", "getSong", "id=" + song_id("Noon"))["error"], failed);

  ASSERT_NO_FATAL_FAILURE(write("UPDATE plays SET count = 1"));
  // With the counts back in range the same queries answer again, so an earlier failure is not held
  // on to.
  EXPECT_EQ(album_plays("type=alphabeticalByName&size=500")["First Light"], 2);
  EXPECT_EQ(answer("anna", "getSong", "id=" + dawn, "song")["playCount"], 1);
}

// The connections share what they keep: answers of the second connection
// (the first held) are the first's, and a write on a connection outside
// the server shows on both, and taking it back gives the answers of before.
TEST_F(Lists, AnswersStayTheSameAcrossConnectionsAndWrites) {
  ASSERT_NO_FATAL_FAILURE(play("anna", "Dawn", 2000));
  ASSERT_TRUE(db().set_starred(user_id("anna"), library::StarredItem::album(std::nullopt, "Various Artists", "Hits"), true));
  // Holding the first connection's mutex makes the server use the next one. The lock lasts until
  // every_answer has returned, so all its requests go that way.
  const auto on_second = [&] {
    std::lock_guard first(db_mutex());  // the server takes the next connection
    return every_answer("anna");
  };
  const json before = every_answer("anna");
  EXPECT_FALSE(before["album " + album_id("Alpha Band", "First Light")].is_null());
  // Checks that the snapshot has content; two empty answers would be equal too.
  EXPECT_EQ(before["frequent"]["album"].size(), 1u);
  EXPECT_EQ(before["starred"]["album"].size(), 1u);
  EXPECT_EQ(on_second(), before);
  // The first connection is asked again after the second has answered, to show that neither
  // disturbs what the other gives.
  EXPECT_EQ(every_answer("anna"), before);

  const std::filesystem::path file = sqlite3_db_filename(db().handle(), "main");
  auto other = library::open_db(file);
  ASSERT_TRUE(other.has_value());
  const std::string id = song_id("Noon");
  // One write changes three things the answers depend on: the song's title, the word a search
  // finds it by, and the album's year. 1990 makes First Light the oldest album listed, which moves
  // it to the end of the descending year list.
  ASSERT_TRUE(other->db.exec("UPDATE tracks SET title = 'Midday', year = 1990 WHERE id = " + id).has_value());
  const auto titles = [](const json& album) {
    Names out;
    for (const auto& song : album["song"]) out.push_back(song["title"]);
    return out;
  };
  const std::string first_light = "album " + album_id("Alpha Band", "First Light");
  for (const json& changed : {every_answer("anna"), on_second()}) {
    EXPECT_EQ(titles(changed[first_light]), (Names{"Dawn", "Midday"}));
    EXPECT_EQ(names(changed["search mid"]["song"], "title"), Names{"Midday"});
    // The album's year is its earliest track's.
    EXPECT_EQ(names(changed["byYear"]["album"]),
              (Names{"Common Album", "Hits", "Guest Album", "Second Wind", "First Light"}));
  }
  ASSERT_TRUE(other->db.exec("UPDATE tracks SET title = 'Noon', year = 2001 WHERE id = " + id).has_value());
  // This time the second connection goes first, so it has to notice the write before the first one
  // has been asked.
  EXPECT_EQ(on_second(), before);
  EXPECT_EQ(every_answer("anna"), before);

  // A play elsewhere leaves the lists as they were but shows on both.
  ASSERT_TRUE(library::record_play(other->db, user_id("anna"), track("Together").path, 3000));
  const json played = every_answer("anna");
  // The two entries are Dawn's album, played at the start, and Together's.
  EXPECT_EQ(played["recent"]["album"].size(), 2u);
  EXPECT_EQ(on_second(), played);
}

// Lists are written without building a tree, and their bytes are the tree
// writers' all the same: a JSON body is its own tree written again, and the
// XML body is that tree written as XML.
TEST_F(Lists, BodiesAreWhatTheTreeWritersWrite) {
  const auto anna = user_id("anna");
  ASSERT_NO_FATAL_FAILURE(play("anna", "Dawn", 2000));
  ASSERT_NO_FATAL_FAILURE(store_level("Dawn", -6.25f, 0.91f));
  // Infinity has no JSON number, so this brings the writers a gain they cannot print as one, on a
  // track that has no peak either.
  ASSERT_NO_FATAL_FAILURE(store_level("Noon", std::numeric_limits<float>::infinity(), std::nullopt));
  ASSERT_TRUE(db().set_starred(anna, library::StarredItem::track(track("Noon").path), true));
  ASSERT_TRUE(db().set_starred(anna, library::StarredItem::album(std::nullopt, "Alpha Band", "First Light"), true));
  const std::string album = "id=" + album_id("Alpha Band", "First Light");
  struct Call {
    const char* method;
    std::string query;
    bool random;  // two calls answer apart
  };
  const std::vector<Call> calls = {
      {"getAlbumList2", "type=alphabeticalByName&size=500", false},
      {"getAlbumList2", "type=newest&size=500", false},
      {"getAlbumList2", "type=starred", false},
      {"getAlbumList2", "type=frequent", false},
      {"getAlbumList2", "type=byGenre&genre=None", false},
      {"getAlbumList", "type=alphabeticalByArtist&size=500", false},
      {"getAlbumList2", "type=random&size=500", true},
      {"getRandomSongs", "size=500", true},
      {"search3", "query=a&songCount=500", false},
      {"getAlbum", album, false},
      {"getMusicDirectory", album, false},
      {"getArtist", "id=" + artist_id("Alpha Band"), false},
      {"getStarred2", "", false},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.method) + "?" + c.query);
    const std::string sep = c.query.empty() ? "" : "&";
    const tavro_test::HttpAnswer as_json = raw("anna", c.method, c.query + sep + "f=json");
    // The false turns exceptions off: a bad body gives a discarded value, and the assertion can
    // then print it.
    const json tree = json::parse(as_json.body, nullptr, false);
    ASSERT_FALSE(tree.is_discarded()) << as_json.body;
    EXPECT_EQ(tree["subsonic-response"]["status"], "ok");
    // dump writes members in key order and without spaces, so equal bytes show that the direct
    // writer does both. The replace handler turns invalid UTF-8 into U+FFFD where the default
    // would throw.
    EXPECT_EQ(as_json.body, tree.dump(-1, ' ', false, json::error_handler_t::replace));
    // The XML comes from a second request, which would bring another order than the tree holds.
    if (c.random) continue;
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)";
    // The namespace is passed separately because the JSON tree has no member for it.
    write_xml(xml, "subsonic-response", tree["subsonic-response"], kXmlNamespace);
    EXPECT_EQ(raw("anna", c.method, c.query).body, xml);
  }
}

TEST_F(Lists, GenresWithTheirCounts) {
  // The genre's name is under value because write_xml writes a member of that name as the
  // element's text.
  EXPECT_EQ(answer("anna", "getGenres", "", "genres")["genre"],
            (json{{{"albumCount", 1}, {"songCount", 1}, {"value", "Jazz"}},
                  {{"albumCount", 2}, {"songCount", 3}, {"value", "Pop"}},
                  {{"albumCount", 2}, {"songCount", 3}, {"value", "Rock"}}}));
  // Genres follow what the user may see: Metal appears for ben and not for anna.
  EXPECT_EQ(names(answer("ben", "getGenres", "", "genres")["genre"], "value"), (Names{"Metal", "Rock"}));
  EXPECT_EQ(answer("cara", "getGenres", "", "genres"), (json{{"genre", json::array()}}));
}

TEST_F(Lists, SearchFindsWhatTheUserSees) {
  const json found = answer("anna", "search3", "query=alpha", "searchResult3");
  EXPECT_EQ(names(found["artist"]), Names{"Alpha Band"});
  // First Light does not contain the word itself; it is found through its artist, Alpha Band, as
  // are its songs Dawn and Noon below.
  EXPECT_EQ(names(found["album"]), (Names{"First Light", "Guest Album"}));
  // Best match first: the order is the index's; the set is what counts here.
  Names songs = names(found["song"], "title");
  std::sort(songs.begin(), songs.end());
  EXPECT_EQ(songs, (Names{"Dawn", "Feature", "Noon"}));
  // The two methods differ in the element that wraps the result, not in its content.
  EXPECT_EQ(answer("anna", "search2", "query=alpha", "searchResult2"), found);

  EXPECT_EQ(answer("ben", "search3", "query=alpha", "searchResult3"),
            (json{{"album", json::array()}, {"artist", json::array()}, {"song", json::array()}}));
  EXPECT_EQ(names(answer("ben", "search3", "query=private", "searchResult3")["song"], "title"), Names{"Private"});
  EXPECT_EQ(names(answer("anna", "search3", "query=private", "searchResult3")["song"], "title"), Names{});
  EXPECT_EQ(answer("cara", "search3", "", "searchResult3"),
            (json{{"album", json::array()}, {"artist", json::array()}, {"song", json::array()}}));

  // No query, or two quotes: everything, paged by the counts.
  for (const char* query : {"", "query=%22%22"}) {
    // %22%22 is a pair of encoded quotes, which search_text reduces to nothing.
    SCOPED_TRACE(query);
    const json all = answer("anna", "search3", query, "searchResult3");
    EXPECT_EQ(all["artist"].size(), 5u);
    EXPECT_EQ(all["album"].size(), 6u);
    EXPECT_EQ(all["song"].size(), 8u);
  }
  // Each kind is paged on its own: the first artist is skipped, no albums are asked for, and
  // offset 7 leaves one of eight songs.
  const json paged =
      answer("anna", "search3", "artistCount=1&artistOffset=1&albumCount=0&songOffset=7&songCount=5", "searchResult3");
  EXPECT_EQ(names(paged["artist"]), Names{"Alpha Band"});
  EXPECT_EQ(paged["album"], json::array());
  EXPECT_EQ(paged["song"].size(), 1u);
  EXPECT_EQ(answer("anna", "search3", "songOffset=18446744073709551615&songCount=500", "searchResult3")["song"],
            json::array());

  // albumCount comes first in the query, yet artistCount is reported, so the order of checking is
  // the server's and not the sender's.
  EXPECT_EQ(call("anna", "search3", "query=a&albumCount=x&artistCount=y")["error"],
            error_of(0, "artistCount: not a number"));
  EXPECT_EQ(call("anna", "search3", "query=a&songOffset=-2")["error"], error_of(0, "songOffset: not a number"));
}

// Either form of a letter finds the song, as it finds artists and albums.
TEST_F(Lists, SearchFindsSongsByEitherFormOfALetter) {
  ASSERT_TRUE(db().exec("UPDATE tracks SET title = 'Große Straße', album = 'Ærøskøbing' WHERE title = 'Dawn'"));
  // Each pair is an encoded spelling and its plain one: straße and strasse, große and grosse, ærø
  // and aero, ÆRØSK and aerosk. The first two match the title and the last two the album. The last
  // pair also shows that case is ignored and that the start of a word is enough.
  const std::pair<const char*, const char*> pairs[] = {
      {"stra%C3%9Fe", "strasse"}, {"gro%C3%9Fe", "grosse"}, {"%C3%A6r%C3%B8", "aero"}, {"%C3%86R%C3%98SK", "aerosk"}};
  for (const auto& [own, plain] : pairs) {
    SCOPED_TRACE(own);
    const json by_own = answer("anna", "search3", std::string("query=") + own, "searchResult3");
    EXPECT_EQ(names(by_own["song"], "title"), Names{"Große Straße"});
    // The whole answers are compared, so artists and albums have to agree as well as songs.
    EXPECT_EQ(answer("anna", "search3", std::string("query=") + plain, "searchResult3"), by_own);
  }
  // ben sees none of anna's music, by either form.
  EXPECT_EQ(answer("ben", "search3", "query=strasse", "searchResult3")["song"], json::array());
}

TEST_F(Lists, StarredItemsWithTheirAnnotations) {
  const auto anna = user_id("anna");
  const auto noon = track("Noon");
  ASSERT_TRUE(db().set_starred(anna, library::StarredItem::track(noon.path), true));
  ASSERT_TRUE(db().set_starred(anna, library::StarredItem::track(track("Together").path), true));
  ASSERT_TRUE(db().set_starred(anna, library::StarredItem::artist(std::nullopt, "The Beatniks"), true));
  ASSERT_TRUE(db().set_starred(anna, library::StarredItem::album(std::nullopt, "Alpha Band", "First Light"), true));
  ASSERT_TRUE(db().set_starred(anna, library::StarredItem::album(std::nullopt, "9 Lives", std::nullopt), true));
  ASSERT_NO_FATAL_FAILURE(play("anna", "Noon", 1700000000));
  ASSERT_NO_FATAL_FAILURE(store_level("Noon", -7.346f, 0.98765f));

  const json starred = answer("anna", "getStarred2", "", "starred2");
  EXPECT_EQ(names(starred["artist"]), Names{"The Beatniks"});
  // The untitled album leads although it was starred last, because it sorts as an empty title.
  EXPECT_EQ(names(starred["album"]), (Names{"Unknown album", "First Light"}));
  Names titles = names(starred["song"], "title");
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (Names{"Noon", "Together"}));
  for (const auto& list : {starred["artist"], starred["album"], starred["song"]}) {
    for (const auto& item : list) EXPECT_TRUE(item["starred"].is_string()) << item.dump();
  }
  for (const auto& song : starred["song"]) {
    if (song["title"] != "Noon") continue;
    EXPECT_EQ(song["playCount"], 1);
    // Levels are rounded to two decimals on the way out: -7.346 becomes -7.35 and 0.98765 becomes
    // 0.99.
    EXPECT_EQ(song["replayGain"], (json{{"trackGain", -7.35}, {"trackPeak", 0.99}}));
  }
  // As with the two search methods, only the wrapping element differs.
  EXPECT_EQ(answer("anna", "getStarred", "", "starred"), starred);

  // Stars are anna's own; the grantee of the shared library sees none of them.
  EXPECT_EQ(answer("ben", "getStarred2", "", "starred2"),
            (json{{"album", json::array()}, {"artist", json::array()}, {"song", json::array()}}));
  // A star shows in every list that carries the item.
  EXPECT_TRUE(answer("anna", "getArtists", "", "artists")["index"][2]["artist"][0]["starred"].is_string());
  const json found = answer("anna", "search3", "query=noon", "searchResult3");
  ASSERT_EQ(found["song"].size(), 1u);
  EXPECT_EQ(found["song"][0]["playCount"], 1);
  EXPECT_TRUE(found["song"][0]["starred"].is_string());
}

TEST_F(Lists, AccountsAndScanStatus) {
  const json own = answer("ben", "getUser", "", "user");
  EXPECT_EQ(own["username"], "ben");
  EXPECT_EQ(own["adminRole"], false);
  EXPECT_EQ(own["folder"].size(), 2u);
  EXPECT_EQ(own["streamRole"], true);
  EXPECT_EQ(own["uploadRole"], false);
  // Without a username the caller is meant, so naming oneself gives the same answer.
  EXPECT_EQ(answer("ben", "getUser", "username=ben", "user"), own);
  // An admin looks up anyone configured, with that user's folders.
  EXPECT_EQ(answer("anna", "getUser", "username=ben", "user"), own);
  EXPECT_EQ(answer("anna", "getUser", "username=cara", "user")["folder"], json::array());
  EXPECT_EQ(answer("anna", "getUser", "", "user")["adminRole"], true);

  // Asking about someone else is refused with code 50 for a user who is not an admin. An admin
  // gets code 70 for an unknown name, and Ben is unknown because letter case counts.
  EXPECT_EQ(call("ben", "getUser", "username=anna")["error"], error_of(50, "you may only look up your own account"));
  EXPECT_EQ(call("anna", "getUser", "username=nobody")["error"], error_of(70, "user not found"));
  EXPECT_EQ(call("anna", "getUser", "username=Ben")["error"], error_of(70, "user not found"));

  // count is the number of songs the caller can see, so it differs between users: 8 for anna, 2
  // for ben and 0 for cara.
  EXPECT_EQ(answer("anna", "getScanStatus", "", "scanStatus"), (json{{"count", 8}, {"scanning", false}}));
  EXPECT_EQ(answer("ben", "getScanStatus", "", "scanStatus"), (json{{"count", 2}, {"scanning", false}}));
  // The flag is set directly in the server's state, so no real scan has to run. It is not tied to
  // a user: cara sees it although she has no music.
  state_.scanning->store(true);
  EXPECT_EQ(answer("cara", "getScanStatus", "", "scanStatus"), (json{{"count", 0}, {"scanning", true}}));
}

}  // namespace
}  // namespace tavro::server::subsonic
