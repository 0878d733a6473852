/*
 * Checks the JSON form of an EqChoice, a preamp, one gain per band and an optional preset name, in
 * both directions. write_eq_choice is compared with exact text, read_eq_choice with a table of
 * good and bad inputs, and the round trips join the two. The writer accepts values the reader
 * refuses: a number that is not finite is written as null, and null is no gain when read.
 */
#include "settings/eq_choice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavro_core::autoeq {
namespace {

// Gives the bands -4.5, -3.5 and so on up to 4.5. Halves are exact in a float, so the expected
// text needs no rounding, and as each band differs, a swapped pair would show. The preset stays
// unset.
EqChoice ramp() {
  EqChoice c;
  c.preamp_db = -1.5f;
  for (std::size_t i = 0; i < EQ_BANDS; ++i) c.gains_db[i] = static_cast<float>(i) - 4.5f;
  return c;
}

TEST(WriteEqChoice, CompactObjectInKeyOrder) {
  EqChoice c = ramp();
  EXPECT_EQ(write_eq_choice(c),
            R"({"preampDb":-1.5,"gainsDb":[-4.5,-3.5,-2.5,-1.5,-0.5,0.5,1.5,2.5,3.5,4.5]})");
  c.preset = "Rock \"live\"";
  EXPECT_EQ(write_eq_choice(c),
            R"({"preampDb":-1.5,"gainsDb":[-4.5,-3.5,-2.5,-1.5,-0.5,0.5,1.5,2.5,3.5,4.5],"preset":"Rock \"live\""})");
}

// Numbers are written with the fewest digits that read back as the same float: 0.1f gives 0.1, but
// a third needs 0.33333334. Whole values keep their ".0", and JSON has no form for NaN or
// infinity.
TEST(WriteEqChoice, NumberForms) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float value;
    const char* text;
  };
  const Case cases[] = {
      {"whole", 3.0f, "3.0"},
      {"zero", 0.0f, "0.0"},
      {"negative zero", -0.0f, "-0.0"},
      {"half", -1.5f, "-1.5"},
      {"tenth as a float", 0.1f, "0.1"},
      {"third", 1.0f / 3.0f, "0.33333334"},
      {"tiny", 1e-7f, "1e-07"},
      {"nan", std::nanf(""), "null"},
      {"infinity", inf, "null"},
      {"minus infinity", -inf, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EqChoice choice;
    choice.preamp_db = c.value;
    const std::string json = write_eq_choice(choice);
    // The preamp is the first key, so everything before the first comma is the preamp alone and
    // the gains do not matter.
    EXPECT_EQ(json.substr(0, json.find(',')), std::string("{\"preampDb\":") + c.text);
  }
}

TEST(ReadEqChoice, RoundTripsEveryFloatExactly) {
  EqChoice c;
  c.preamp_db = std::numeric_limits<float>::max();
  // 1e-40f lies below the smallest normal float, which makes it a subnormal that careless parsing
  // would turn into 0.
  c.gains_db = {0.1f, 1.0f / 3.0f, -12.345f, 1e-40f, std::numeric_limits<float>::min(), -0.0f, 7.0f, 2.5e-3f, 19.99f, -20};
  c.preset = "Bass Boost";
  auto back = read_eq_choice(write_eq_choice(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  // -0.0f == 0.0f holds, so the comparison above cannot see a lost sign.
  EXPECT_TRUE(std::signbit(back->gains_db[5]));
}

TEST(ReadEqChoice, Cases) {
  // Whole numbers are accepted as gains. The last one is 9, which the check for rows that read
  // relies on.
  const std::string ten = "[0,1,2,3,4,5,6,7,8,9]";
  struct Case {
    const char* name;
    std::string text;
    std::optional<EqChoiceError> error;  // none: reads
    std::optional<std::string> preset;
  };
  // Text that does not parse, a value that is no object, an absent key and a key with an unusable
  // value each have their own error. 1e39 is valid JSON but exceeds the largest float, about
  // 3.4e38, so it counts as a bad value.
  const Case cases[] = {
      {"keys in another order, others ignored", R"({"x":[1],"gainsDb":)" + ten + R"(,"preset":"Jazz","preampDb":2})",
       std::nullopt, std::string("Jazz")},
      {"no preset", R"({"preampDb":0,"gainsDb":)" + ten + "}", std::nullopt, std::nullopt},
      {"null preset", R"({"preampDb":0,"gainsDb":)" + ten + R"(,"preset":null})", std::nullopt, std::nullopt},
      {"numeric preset", R"({"preampDb":0,"gainsDb":)" + ten + R"(,"preset":3})", EqChoiceError::BadValue, {}},
      {"not JSON", "{preampDb:0}", EqChoiceError::NotJson, {}},
      {"empty text", "", EqChoiceError::NotJson, {}},
      {"trailing text", R"({"preampDb":0,"gainsDb":)" + ten + "} x", EqChoiceError::NotJson, {}},
      {"an array", "[1,2]", EqChoiceError::NotAnObject, {}},
      {"no gains", R"({"preampDb":0})", EqChoiceError::Missing, {}},
      {"no preamp", R"({"gainsDb":)" + ten + "}", EqChoiceError::Missing, {}},
      {"nine gains", R"({"preampDb":0,"gainsDb":[0,1,2,3,4,5,6,7,8]})", EqChoiceError::BadValue, {}},
      {"eleven gains", R"({"preampDb":0,"gainsDb":[0,1,2,3,4,5,6,7,8,9,10]})", EqChoiceError::BadValue, {}},
      {"a gain as text", R"({"preampDb":0,"gainsDb":[0,1,2,3,"4",5,6,7,8,9]})", EqChoiceError::BadValue, {}},
      {"a null gain (written for NaN)", R"({"preampDb":0,"gainsDb":[0,1,2,3,null,5,6,7,8,9]})",
       EqChoiceError::BadValue, {}},
      {"preamp beyond a float", R"({"preampDb":1e39,"gainsDb":)" + ten + "}", EqChoiceError::BadValue, {}},
      {"gains not an array", R"({"preampDb":0,"gainsDb":{"a":1}})", EqChoiceError::BadValue, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_eq_choice(c.text);
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *c.error);
      EXPECT_FALSE(to_string(read.error()).empty());
    } else {
      ASSERT_TRUE(read.has_value()) << to_string(read.error());
      EXPECT_EQ(read->preset, c.preset);
      EXPECT_EQ(read->gains_db[9], 9.0f);
    }
  }
}

TEST(ReadEqChoice, NonFiniteChoiceDoesNotReadBack) {
  EqChoice c = ramp();
  // Written as null, which the reader refuses as a gain, so the choice as a whole is lost rather
  // than read with a made-up band.
  c.gains_db[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(read_eq_choice(write_eq_choice(c)).has_value());
}

TEST(WriteEqChoice, PresetBytesThatAreNotUtf8StayValidJson) {
  EqChoice c = ramp();
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte never comes.
  c.preset = std::string("Caf\xC3", 4);
  auto back = read_eq_choice(write_eq_choice(c));
  ASSERT_TRUE(back.has_value());
  // The broken byte comes back as U+FFFD, the replacement character, so such a name survives as
  // text but not byte for byte.
  EXPECT_EQ(back->preset, "Caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavro_core::autoeq
