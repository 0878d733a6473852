/*
 * Pins down the JSON text of song and artist records, the strictness of reading it back, and the
 * rows of facts made from the records for display. Writing is compared byte by byte, so key order
 * and the choice between null and a left-out key are part of the format. Reading is checked by
 * round trips and by a table of texts that must be accepted or refused. The later tests work on
 * records built in memory and check the wording of the copy note, the artist facts and the song
 * credits.
 */
#include "info/info.h"

#include "info/info_facts.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

namespace tavro_core::info {
namespace {

TEST(InfoRecords, SongTextIsExact) {
  // Unset fields are written as null and empty lists as [], except copy, whose key is left out
  // altogether when unset. Compare the second text, where copy sits between version and writers.
  SongInfo bare;
  bare.musicbrainz_url = "https://musicbrainz.org/recording/x";
  EXPECT_EQ(write_song_info(bare),
            R"({"year":null,"version":null,"writers":[],"producers":[],"story":null,)"
            R"("musicbrainzUrl":"https://musicbrainz.org/recording/x"})");
  SongInfo full{1969, "live", "2009", {"A", "B"}, {"C"}, Wiki{"t", "u"}, "m"};
  EXPECT_EQ(write_song_info(full),
            R"({"year":1969,"version":"live","copy":"2009","writers":["A","B"],"producers":["C"],)"
            R"("story":{"text":"t","url":"u"},"musicbrainzUrl":"m"})");
}

TEST(InfoRecords, ArtistTextEscapesAndRoundTrips) {
  ArtistInfo a;
  a.name = "q\"b\\n\n\x1f\xC3\xA9";
  a.kind = "Group";
  a.ended = true;
  a.members = {Member{"M", "1960", std::nullopt, false}};
  a.bio = Wiki{"bio", "url"};
  a.musicbrainz_url = "m";
  const std::string text = write_artist_info(a);
  EXPECT_EQ(text,
            "{\"name\":\"q\\\"b\\\\n\\n\\u001f\xC3\xA9\",\"kind\":\"Group\",\"area\":null,\"begin\":null,"
            "\"end\":null,\"ended\":true,\"about\":null,"
            "\"members\":[{\"name\":\"M\",\"begin\":\"1960\",\"end\":null,\"current\":false}],"
            "\"bio\":{\"text\":\"bio\",\"url\":\"url\"},\"musicbrainzUrl\":\"m\"}");
  auto back = read_artist_info(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, a);
  // Writing the record that was read must give the same bytes again, so nothing is lost or
  // reordered on the way.
  EXPECT_EQ(write_artist_info(*back), text);
  ArtistInfo empty;
  EXPECT_NE(write_artist_info(empty).find("\"members\":[]"), std::string::npos);
}

TEST(InfoRecords, StrictReading) {
  // Only the address is required for a song. The year must be a JSON integer from 0 to 65535, so
  // 2001.0 is refused although its value is whole. Unknown keys are skipped with whatever is
  // nested in them, but a known key given twice is an error, and so is null where a list belongs.
  const struct {
    const char* name;
    const char* text;
    bool song_ok;
  } songs[] = {
      {"only the address", R"({"musicbrainzUrl":"m"})", true},
      {"unknown keys skipped", R"({"musicbrainzUrl":"m","x":{"a":[1,{"b":2}]},"y":[[]]})", true},
      {"year 0", R"({"musicbrainzUrl":"m","year":0})", true},
      {"year 65535", R"({"musicbrainzUrl":"m","year":65535})", true},
      {"year -1", R"({"musicbrainzUrl":"m","year":-1})", false},
      {"year 65536", R"({"musicbrainzUrl":"m","year":65536})", false},
      {"year 2001.0", R"({"musicbrainzUrl":"m","year":2001.0})", false},
      {"no address", R"({"year":1999})", false},
      {"null list", R"({"musicbrainzUrl":"m","writers":null})", false},
      {"number for text", R"({"musicbrainzUrl":5})", false},
      {"duplicate key", R"({"musicbrainzUrl":"m","musicbrainzUrl":"n"})", false},
      {"array", R"(["m"])", false},
      {"trailing bytes", R"({"musicbrainzUrl":"m"} x)", false},
      {"truncated", R"({"musicbrainzUrl":"m")", false},
      {"story without url", R"({"musicbrainzUrl":"m","story":{"text":"t"}})", false},
  };
  for (const auto& c : songs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_song_info(c.text).has_value(), c.song_ok);
  }
  // Lists that are left out come back empty; an explicit null, as in the table, does not.
  auto lists = read_song_info(R"({"musicbrainzUrl":"m"})");
  EXPECT_TRUE(lists->writers.empty() && lists->producers.empty());
  auto dup = read_song_info(R"({"musicbrainzUrl":"m","musicbrainzUrl":"n"})");
  // The error names the key at fault, both for a repeated key and for a missing one.
  EXPECT_NE(dup.error().find("musicbrainzUrl"), std::string::npos);
  // An artist needs name, ended and musicbrainzUrl. With ended left out the reading fails and does
  // not assume false.
  auto missing = read_artist_info(R"({"name":"n","musicbrainzUrl":"m"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("ended"), std::string::npos);
  auto minimal = read_artist_info(R"({"name":"n","ended":false,"musicbrainzUrl":"m"})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(*minimal, (ArtistInfo{"n", {}, {}, {}, {}, false, {}, {}, {}, "m"}));
  // A member with nothing but a name is refused, and the whole record with it.
  EXPECT_FALSE(
      read_artist_info(R"({"name":"n","ended":false,"musicbrainzUrl":"m","members":[{"name":"x"}]})").has_value());
}

TEST(InfoRecords, InfoValues) {
  // A null artist and a missing song both read as absent, and the extra status key is ignored.
  auto neither = info_from_json(nlohmann::json::parse(R"({"artist":null,"status":"ok"})"));
  ASSERT_TRUE(neither.has_value());
  EXPECT_EQ(*neither, Info{});
  Info both{ArtistInfo{"n", "Person", {}, {}, {}, false, {}, {}, {}, "a"},
            SongInfo{1990, {}, {}, {"w"}, {}, {}, "s"}};
  const nlohmann::json value = info_to_json(both);
  // The JSON value follows the same rule as the written text: no copy key when unset, but version
  // present as null.
  EXPECT_FALSE(value["song"].contains("copy"));
  EXPECT_TRUE(value["song"]["version"].is_null());
  auto back = info_from_json(value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, both);
  // The value must be an object; an array is an error, not an empty Info.
  EXPECT_FALSE(info_from_json(nlohmann::json::parse("[1]")).has_value());
}

TEST(InfoRecords, CopyNote) {
  SongInfo s;
  s.year = 1969;
  // A note is made only when both years are known and differ, here 1969 against 2009. The album
  // title is trimmed and joined on with a middle dot. If it is blank or absent, the year stands
  // alone.
  EXPECT_EQ(copy_note(s, 2009, " Greatest Songs (Remaster) "), "2009 \xC2\xB7 Greatest Songs (Remaster)");
  EXPECT_EQ(copy_note(s, 2009, "  "), "2009");
  EXPECT_EQ(copy_note(s, 2009, std::nullopt), "2009");
  EXPECT_EQ(copy_note(s, 1969, "A"), std::nullopt);
  EXPECT_EQ(copy_note(s, std::nullopt, "A"), std::nullopt);
  // The song's own year is unknown here, so there is nothing for 2009 to differ from.
  EXPECT_EQ(copy_note(SongInfo{}, 2009, "A"), std::nullopt);
}

TEST(FactRows, ByTableOfRecords) {
  using Rows = std::vector<FactRow>;
  // Sets just the fields that the year and member rows depend on; the rest of the record stays
  // empty.
  const auto artist = [](std::optional<std::string> kind, std::optional<std::string> begin,
                         std::optional<std::string> end, bool ended, std::vector<Member> members = {}) {
    ArtistInfo a;
    a.kind = std::move(kind);
    a.begin = std::move(begin);
    a.end = std::move(end);
    a.ended = ended;
    a.members = std::move(members);
    return a;
  };
  // Years are the first four bytes of a date, or less if it is shorter: 1960-08 gives 1960, and
  // 197 stays 197. The label is Years only for the exact kind Person, otherwise Active. An end
  // without a begin gives no row, and an ended person without an end date reads "from 1940".
  // String literals are split after \x93 because the digits that follow would be read as part of
  // the hex escape.
  const struct {
    const char* name;
    ArtistInfo artist;
    Rows rows;
  } artists[] = {
      {"group years", artist("Group", "1960-08", "1970-04-10", true),
       {{"Type", "Group"}, {"Active", "1960\xE2\x80\x93" "1970"}}},
      {"person ended", artist("Person", "1940-10-09", {}, true), {{"Type", "Person"}, {"Years", "from 1940"}}},
      {"person living", artist("Person", "1940-10-09", {}, false),
       {{"Type", "Person"}, {"Years", "1940\xE2\x80\x93present"}}},
      {"lower-case person", artist("person", "1950", {}, false),
       {{"Type", "person"}, {"Active", "1950\xE2\x80\x93present"}}},
      {"no kind", artist({}, "1950", "1960", false), {{"Active", "1950\xE2\x80\x93" "1960"}}},
      {"end without begin", artist({}, {}, "1960", true), {}},
      {"short begin", artist({}, "197", {}, false), {{"Active", "197\xE2\x80\x93present"}}},
      {"multi-byte fifth byte", artist({}, "19\xC3\xA9x", {}, false),
       {{"Active", "19\xC3\xA9\xE2\x80\x93present"}}},
      {"members",
       artist({}, {}, {}, false,
              {{"A", {}, {}, true}, {"B", {}, {}, true}, {"C", {}, {}, false}, {"D", {}, {}, true}}),
       {{"Members", "A, B, D"}, {"Earlier member", "C"}}},
  };
  for (const auto& c : artists) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(artist_facts(c.artist), c.rows);
  }
  ArtistInfo from;
  from.area = "Liverpool";
  EXPECT_EQ(artist_facts(from), (Rows{{"From", "Liverpool"}}));

  // Labels follow the count, Writer for one and Writers for two. The version gets a capital first
  // letter, and one that is set but empty still makes a row. The address makes none.
  const struct {
    const char* name;
    SongInfo song;
    Rows rows;
  } songs[] = {
      {"one writer", SongInfo{{}, {}, {}, {"W"}, {}, {}, "m"}, {{"Writer", "W"}}},
      {"everything", SongInfo{1969, "live", "2009", {"W", "X"}, {"P"}, {}, "m"},
       {{"Released", "1969"}, {"Your copy", "2009"}, {"Version", "Live"}, {"Writers", "W, X"}, {"Producer", "P"}}},
      {"empty version", SongInfo{{}, "", {}, {}, {}, {}, "m"}, {{"Version", ""}}},
      {"nothing", SongInfo{}, {}},
  };
  for (const auto& c : songs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(song_credits(c.song), c.rows);
  }
  // Upper-casing can change the length: ß becomes the two letters SS. The literal is split so that
  // the a after \x9F is not taken as a hex digit.
  EXPECT_EQ(capitalize_first("\xC3\x9F" "ach"), "SSach");
  EXPECT_EQ(capitalize_first("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(capitalize_first("1st"), "1st");
  EXPECT_EQ(capitalize_first(""), "");
}

}  // namespace
}  // namespace tavro_core::info
