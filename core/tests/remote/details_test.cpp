/*
 * Checks the readers that turn a server's JSON into a sound profile, labels of similar songs, and
 * lyrics. A reader returns no value when the part it depends on is absent or of the wrong type,
 * but replaces a faulty minor field with a default and keeps the rest. Both sound tests go through
 * read_song_sound, which also brings the ranks to one scale.
 */
#include "remote/details.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavro_core::remote {
namespace {

using nlohmann::json;

// The unknown key "extra" must be ignored, and whole numbers are accepted where the profile holds
// floats.
const char* const kProfile =
    R"({"bpm":120,"key":9,"major":false,"beat":50.5,"brightness":10,"energy":99.0,"dynamics":0,"extra":[1]})";

TEST(ReadProfile, AllSevenKeysOrTheArrayForm) {
  const auto object = read_profile(json::parse(kProfile));
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(*object, (radio::Profile{120.0f, 9, false, 50.5f, 10.0f, 99.0f, 0.0f}));
  // The array carries the same values by position, in the order of the object's keys above.
  EXPECT_EQ(read_profile(json::parse(R"([120,9,false,50.5,10,99.0,0])")), object);
  // Each row breaks one thing: a missing key, a key number of 256 or 1.5, text for a number, a
  // number for a boolean, and an array one value short. Nothing is converted or filled in.
  for (const char* bad : {R"({"bpm":120,"key":9,"major":false,"beat":1,"brightness":1,"energy":1})",
                          R"({"bpm":120,"key":256,"major":false,"beat":1,"brightness":1,"energy":1,"dynamics":1})",
                          R"({"bpm":120,"key":1.5,"major":false,"beat":1,"brightness":1,"energy":1,"dynamics":1})",
                          R"({"bpm":"120","key":1,"major":false,"beat":1,"brightness":1,"energy":1,"dynamics":1})",
                          R"({"bpm":120,"key":1,"major":1,"beat":1,"brightness":1,"energy":1,"dynamics":1})",
                          R"([120,9,false,50.5,10,99.0])", "null", R"("x")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_profile(json::parse(bad)).has_value());
  }
}

TEST(ReadSongSound, AnalysedProfileAndLabels) {
  // The server sends the four ranks as fractions; the profile holds percentiles.
  json sound = json::parse(
      R"({"analysed":true,"profile":{"bpm":120,"key":9,"major":false,"beat":0.5,"brightness":0.125,"energy":1,"dynamics":0}})");
  // A missing artist leaves the title alone, while a missing title becomes a question mark. An
  // element that is no object, or has a numeric title, still gives a label, so the list keeps its
  // length.
  sound["like"] = json::parse(R"([{"artist":"A","title":"T"},{"title":"Only"},{"artist":"A"},"bare",{"title":5}])");
  const auto got = read_song_sound(sound);
  ASSERT_TRUE(got.has_value());
  // The four ranks are multiplied by 100, so 0.125 becomes 12.5; bpm and key are left as they are.
  EXPECT_EQ(got->profile, (radio::Profile{120.0f, 9, false, 50.0f, 12.5f, 100.0f, 0.0f}));
  EXPECT_EQ(got->like, (std::vector<std::string>{"A \u2014 T", "Only", "A \u2014 ?", "?", "?"}));
  // A faulty list costs only the labels, not the profile.
  sound["like"] = "not a list";
  EXPECT_TRUE(read_song_sound(sound)->like.empty());

  for (const char* none : {R"({"analysed":false})", R"({"analysed":true})", R"({"analysed":1})",
                           R"({"analysed":true,"profile":null})", "null"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(read_song_sound(json::parse(none)).has_value());
  }
  // The profile is still complete here, so the refusal shows that analysed has to be the boolean
  // true and not just a number.
  sound["analysed"] = 1;
  EXPECT_FALSE(read_song_sound(sound).has_value());
}

// A server of an earlier version sends percentiles: a rank above 1 says so,
// and the profile is taken as it is, its ranks of 1 or less too.
TEST(ReadSongSound, PercentilesOfAnEarlierServerAreKept) {
  // The beat of 42 decides for all four ranks. Judged one by one, brightness 0.5 would become 50
  // and dynamics 1 would become 100.
  const json sound = json::parse(
      R"({"analysed":true,"profile":{"bpm":96,"key":2,"major":true,"beat":42,"brightness":0.5,"energy":100,"dynamics":1}})");
  const auto got = read_song_sound(sound);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->profile, (radio::Profile{96.0f, 2, true, 42.0f, 0.5f, 100.0f, 1.0f}));
  // Fractions up to and with 1 are still fractions.
  const auto ones = read_song_sound(json::parse(
      R"({"analysed":true,"profile":{"bpm":96,"key":2,"major":true,"beat":1,"brightness":1,"energy":1,"dynamics":0.25}})"));
  ASSERT_TRUE(ones.has_value());
  // bpm 96 and key 2 are also above 1, but they are not ranks and do not stop the scaling.
  EXPECT_EQ(ones->profile, (radio::Profile{96.0f, 2, true, 100.0f, 100.0f, 100.0f, 25.0f}));
}

TEST(ReadStructuredLyrics, LinesTimesOffsetsAndSource) {
  const auto got = read_structured_lyrics(json::parse(
      R"({"synced":true,"offset":1500,"tavroUserOffset":500,"tavroSource":"file",
          "line":[{"start":0,"value":"One"},{"start":-20,"value":"Two"},{"start":12.5},{"value":7}]})"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->lyrics.lines.size(), 4u);
  // A start of 0 is a real time. A negative, fractional or absent start gives a line without a
  // time, and an absent or non-text value gives an empty line, so no line is lost.
  EXPECT_EQ(got->lyrics.lines[0], (lyrics::LyricLine{0, "One"}));
  EXPECT_EQ(got->lyrics.lines[1], (lyrics::LyricLine{std::nullopt, "Two"}));
  EXPECT_EQ(got->lyrics.lines[2], (lyrics::LyricLine{std::nullopt, ""}));
  EXPECT_EQ(got->lyrics.lines[3], (lyrics::LyricLine{std::nullopt, ""}));
  // The server says synced, but lines without a time cannot be followed, so the flag is taken
  // back.
  EXPECT_FALSE(got->lyrics.synced);
  // The sent offset includes the user's part: 1500 - 500 leaves 1000 for the file.
  EXPECT_EQ(got->lyrics.file_offset_ms, 1000);
  EXPECT_EQ(got->user_offset_ms, 500);
  EXPECT_EQ(got->lyrics.source, "file");

  struct Row {
    const char* value;
    bool synced;
    std::int64_t file_offset;
    std::int64_t user_offset;
  };
  // An offset that is fractional, or too large for a signed 64-bit integer, counts as 0. In the
  // third row -300 - 200 gives -500, and the text "yes" does not count as true.
  const Row rows[] = {
      {R"({"synced":true,"offset":1500,"line":[{"start":1,"value":"a"},{"start":2,"value":"b"}]})", true, 1500, 0},
      {R"({"synced":true,"offset":1500.5,"line":[{"start":1,"value":"a"}]})", true, 0, 0},
      {R"({"synced":"yes","offset":-300,"tavroUserOffset":200,"line":[{"start":1,"value":"a"}]})", false, -500, 200},
      {R"({"synced":true,"offset":18446744073709551615,"line":[{"start":1}]})", true, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    const auto one = read_structured_lyrics(json::parse(row.value));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->lyrics.synced, row.synced);
    EXPECT_EQ(one->lyrics.file_offset_ms, row.file_offset);
    EXPECT_EQ(one->user_offset_ms, row.user_offset);
    // None of these rows names a source, so the default is used.
    EXPECT_EQ(one->lyrics.source, "server");
  }
  // Without at least one line there are no lyrics, so the result is no value rather than an empty
  // text.
  for (const char* none : {R"({"line":[]})", R"({"line":"x"})", R"({})", "null"}) {
    EXPECT_FALSE(read_structured_lyrics(json::parse(none)).has_value());
  }
}

}  // namespace
}  // namespace tavro_core::remote
