#include "stand_in.h"

#include "autoeq/suggestion.h"
#include "remote/details.h"

#include <gtest/gtest.h>

namespace tavro_test {
namespace {

using tavro_core::remote::RemoteErrorKind;

// Null version and story and an empty producers list still make a usable song.
const std::string kSong =
    R"({"year":1999,"version":null,"writers":["W"],"producers":[],"story":null,"musicbrainzUrl":"https://mb/r/1"})";
// The two literals join into one object, so the comma that ends the first belongs to the JSON.
const std::string kArtist = R"({"name":"A","kind":"Group","area":null,"begin":null,"end":null,"ended":false,)"
                            R"("about":null,"members":[],"bio":null,"musicbrainzUrl":"https://mb/a/1"})";

TEST(RemoteSongInfo, ReadsEachPartApart) {
  StandIn stand_in;
  const auto client = stand_in.client();
  stand_in.answer_ok(R"("songInfo":{"artist":)" + kArtist + R"(,"song":)" + kSong + R"(,"pending":false,"problem":"slow"})");
  auto got = client.song_info("s7");
  // ASSERT ends the test before a failed result is dereferenced below.
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  ASSERT_TRUE(got->info.song.has_value());
  EXPECT_EQ(got->info.song->year, 1999);
  ASSERT_TRUE(got->info.artist.has_value());
  EXPECT_EQ(got->info.artist->name, "A");
  EXPECT_FALSE(got->pending);
  EXPECT_EQ(got->problem, "slow");
  EXPECT_EQ(stand_in.requests().back().path, "/rest/getSongInfo");
  // The whole string is compared, so order counts: the client's common parameters first, the
  // call's own id last.
  EXPECT_EQ(stand_in.requests().back().query, "apiKey=secret-key&v=1.16.1&c=tavro&f=json&id=s7");

  // Only pending, an empty problem.
  stand_in.answer_ok(R"("songInfo":{"pending":true,"problem":""})");
  got = client.song_info("s7");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->info.song || got->info.artist);
  EXPECT_TRUE(got->pending);
  // An empty problem text reads as no problem at all, so callers need to test only for presence.
  EXPECT_FALSE(got->problem.has_value());

  // A song without its address spoils the information, not the flags.
  stand_in.answer_ok(R"("songInfo":{"song":{"year":1999},"artist":)" + kArtist + R"(,"pending":true,"problem":"p"})");
  got = client.song_info("s7");
  ASSERT_TRUE(got.has_value());
  // This artist is complete, yet it is dropped along with the faulty song.
  EXPECT_FALSE(got->info.song || got->info.artist);
  EXPECT_TRUE(got->pending);
  EXPECT_EQ(got->problem, "p");

  stand_in.answer_ok("");
  got = client.song_info("s7");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->pending);

  // The number 1 is not taken for true, and the wrong type does not fail the call.
  stand_in.answer_ok(R"("songInfo":{"pending":1})");
  EXPECT_FALSE(client.song_info("s7")->pending);

  // A failed request is the call's failure.
  stand_in.answer(200, "application/json",
                  R"({"subsonic-response":{"status":"failed","error":{"code":70,"message":"song not found"}}})");
  // The HTTP status is 200 here, so the refusal has to be found in the body's own status.
  const auto refused = client.song_info("s7");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RemoteErrorKind::Refused);
}

TEST(RemoteSongSound, ProfileAndLikes) {
  StandIn stand_in;
  const auto client = stand_in.client();
  stand_in.answer_ok(
      R"("songSound":{"analysed":true,"profile":{"bpm":98.5,"key":2,"major":true,"beat":1,"brightness":2,)"
      R"("energy":3,"dynamics":4},"like":[{"artist":"B","title":"C"}]})");
  const auto got = client.song_sound("9");
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  ASSERT_TRUE(got->has_value());
  // 98.5 has an exact binary form, so comparing floats for equality is sound.
  EXPECT_EQ((*got)->profile.bpm, 98.5f);
  EXPECT_EQ((*got)->like, (std::vector<std::string>{"B \u2014 C"}));
  EXPECT_EQ(stand_in.requests().back().path, "/rest/getSongSound");
  stand_in.answer_ok(R"("songSound":{"analysed":false})");
  // A song not yet analysed is a success without a value.
  EXPECT_FALSE(client.song_sound("9")->has_value());
}

TEST(RemoteLyricsBySongId, FirstStructuredLyricsOnly) {
  StandIn stand_in;
  const auto client = stand_in.client();
  stand_in.answer_ok(R"("lyricsList":{"structuredLyrics":[{"synced":true,"offset":1500,"tavroUserOffset":500,)"
                     R"("line":[{"start":1000,"value":"Hi"}]},{"line":[{"value":"other"}]}]})");
  auto got = client.lyrics_by_song_id("3");
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->lyrics.lines.size(), 1u);
  EXPECT_TRUE((*got)->lyrics.synced);
  // The reply's offset includes the user's share: 1500 - 500 leaves 1000 for the file, and the 500
  // is reported apart.
  EXPECT_EQ((*got)->lyrics.file_offset_ms, 1000);
  EXPECT_EQ((*got)->user_offset_ms, 500);
  EXPECT_EQ((*got)->lyrics.source, "server");
  EXPECT_EQ(stand_in.requests().back().path, "/rest/getLyricsBySongId");

  // The first entry is final: its empty line list means no lyrics, although the second entry has a
  // line.
  stand_in.answer_ok(R"("lyricsList":{"structuredLyrics":[{"line":[]},{"line":[{"value":"later"}]}]})");
  got = client.lyrics_by_song_id("3");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  stand_in.answer_ok(R"("lyricsList":{})");
  EXPECT_FALSE(client.lyrics_by_song_id("3")->has_value());
}

TEST(RemoteSimilarSongs, StringIdsInOrder) {
  StandIn stand_in;
  const auto client = stand_in.client();
  stand_in.answer_ok(R"("similarSongs":{"song":[{"id":"b"},{"id":""},{"id":4},{"title":"x"},{"id":"a"}]})");
  const auto got = client.similar_songs("s", 25);
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  // The number 4 and the entry without an id are skipped. The empty string stays, because it is
  // still a string.
  EXPECT_EQ(*got, (std::vector<std::string>{"b", "", "a"}));
  EXPECT_EQ(stand_in.requests().back().query, "apiKey=secret-key&v=1.16.1&c=tavro&f=json&id=s&count=25");
  stand_in.answer_ok(R"("similarSongs":{"song":[{"id":1},{"id":2}]})");
  EXPECT_TRUE(client.similar_songs("s", 5)->empty());
  // A lone object in place of the array is not read as a list of one.
  stand_in.answer_ok(R"("similarSongs":{"song":{"id":"x"}})");
  EXPECT_TRUE(client.similar_songs("s", 5)->empty());
}

TEST(RemoteSongEq, ASuggestionOrNone) {
  StandIn stand_in;
  const auto client = stand_in.client();
  stand_in.answer_ok(R"("songEq":{"source":"genre","genre":"Rock","preampDb":-2.5,)"
                     R"("gainsDb":[1,2,3,4,5,6,7,8,9,10],"preset":"Rock"})");
  const auto got = client.song_eq("s");
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->source, tavro_core::autoeq::Source::Genre);
  EXPECT_EQ((*got)->choice.preamp_db, -2.5f);
  EXPECT_EQ(stand_in.requests().back().path, "/rest/getSongEq");
  // A null, an unknown source and a wrong type each mean no suggestion; none of them fails the
  // call.
  for (const char* none : {R"("songEq":null)", R"("songEq":{"source":"nobody"})", R"("songEq":[1])", ""}) {
    SCOPED_TRACE(none);
    stand_in.answer_ok(none);
    const auto nothing = client.song_eq("s");
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());
  }
}

}  // namespace
}  // namespace tavro_test
