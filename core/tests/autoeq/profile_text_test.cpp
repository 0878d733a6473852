/*
 * Pins down the text a song profile is shown as. `describe` turns a `radio::Profile` into six rows
 * of label, value and explanation in a set order, and `key_name` supplies the key wording. Exact
 * strings are compared, so a changed wording or rounding rule fails here.
 */
#include "autoeq/profile_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavro_core::profile {
namespace {

TEST(ProfileText, RowsInOrderWithTheirTexts) {
  const radio::Profile p{
      .bpm = 127.6f, .key = 6, .major = false, .beat = 42.4f, .brightness = 99.5f, .energy = 0, .dynamics = 42.5f};
  // Halves round to even: 99.5 gives 100%, while 42.5 gives 42%, the same as 42.4.
  const std::vector<ProfileRow> want = {
      {"Tempo", "128 BPM", "Beats per minute: how fast the music pulses. It can read half or double."},
      {"Beat", "steadier than 42% of your songs",
       "How clear and regular the pulse is (drums high, ballads and classical low)."},
      {"Key", "F# minor", "The home note and scale; major tends to sound brighter, minor darker. A rough guess."},
      {"Brightness", "brighter than 100% of your songs", "Treble and sparkle against warmth and bass."},
      {"Energy", "louder and denser than 0% of your songs", "How loud and full the sound is on average."},
      {"Dynamics", "more varied than 42% of your songs", "How much it swings between quiet and loud passages."},
  };
  EXPECT_EQ(describe(p), want);
}

TEST(ProfileText, TempoValues) {
  struct Case {
    const char* name;
    float bpm;
    const char* want;
  };
  const Case cases[] = {
      {"rounded", 127.6f, "128 BPM"},
      {"tie to even", 120.5f, "120 BPM"},
      {"tie up to even", 121.5f, "122 BPM"},
      {"no beat", 0.0f, "no steady beat"},
      {"not a number", std::nanf(""), "no steady beat"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Tempo is row 0, so a change of row order breaks this lookup too.
    EXPECT_EQ(describe({.bpm = row.bpm})[0].value, row.want);
  }
}

TEST(ProfileText, KeyNames) {
  struct Case {
    std::uint8_t key;
    bool major;
    const char* want;
  };
  // Keys above 11 wrap round the twelve notes: 13 is 1 (C#), and 255 = 21·12 + 3 is 3 (Eb).
  const Case cases[] = {
      {0, true, "C major"}, {3, true, "Eb major"}, {8, false, "Ab minor"}, {10, true, "Bb major"},
      {11, false, "B minor"}, {13, false, "C# minor"}, {255, true, "Eb major"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(key_name({.key = row.key, .major = row.major}), row.want);
  }
}

}  // namespace
}  // namespace tavro_core::profile
