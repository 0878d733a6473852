/*
 * Checks where an automatic equaliser choice comes from and how it is worded. `learned_gains`
 * averages the choices of similar songs, `genre_class` maps a genre text to a preset, and
 * `read_suggestion` parses a stored suggestion or says why it refuses. What the first two return
 * goes on to `describe_choice`, which makes the label for the user. The learned tests build their
 * neighbours with `at_distance`, which places a record at a chosen distance from `song`.
 */
#include "autoeq/suggestion.h"

#include "autoeq/eq_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tavro_core::autoeq {
namespace {

using features::Features;

Features song() {
  Features f;
  for (std::size_t i = 0; i < 13; ++i) f.mfcc_mean[i] = static_cast<float>(i);
  f.bpm = 100;
  f.beat = 0.4f;
  f.chroma = {0.2f, 0.05f, 0.1f, 0.05f, 0.1f, 0.1f, 0.05f, 0.15f, 0.05f, 0.05f, 0.05f, 0.05f};
  return f;
}

// With every scale at 1, `at_distance` can work out its starting shift from a constant factor
// alone.
features::Scales unit_scales() {
  features::Scales s;
  s.fill(1.0f);
  return s;
}

// A record at distance exactly `d` from song() (first float whose distance
// is not below it), moving the first cepstral mean.
Features at_distance(float d) {
  const auto scales = unit_scales();
  Features f = song();
  const float base = f.mfcc_mean[0];
  // Starts a hair below the wanted distance, so the loop can climb to the first float that reaches
  // it. For d = 0.7 the shift begins near 5.711, and d = 0 returns `song` unchanged.
  float delta = d * 1.6f * std::sqrt(26.0f) * 0.99999f;
  for (int i = 0; i < 100000; ++i) {
    // The base is 0 in `song`, so each tiny step of `delta` reaches the field without being
    // rounded away.
    f.mfcc_mean[0] = base + delta;
    // `similarity` is a distance: 0 means alike, and larger means further apart.
    if (features::similarity(scales, song(), f) >= d) return f;
    delta = std::nextafter(delta, 100.0f);
  }
  // This failure does not stop the test; the caller goes on with the last record tried.
  ADD_FAILURE() << "no record at " << d;
  return f;
}

// One gain in all bands and its negative as preamp, so a test can check a single band and expect
// the preamp to mirror it.
EqChoice choice(float gain, std::optional<std::string> preset = std::nullopt) {
  EqChoice c;
  c.preamp_db = -gain;
  c.gains_db.fill(gain);
  c.preset = std::move(preset);
  return c;
}

TEST(LearnedGains, ThresholdIsInclusive) {
  const auto scales = unit_scales();
  const Features exactly = at_distance(0.7f);
  // The inclusive check means something only if the record lies on the threshold to the last bit,
  // so stop here if it does not.
  ASSERT_EQ(features::similarity(scales, song(), exactly), 0.7f);
  const Features beyond = at_distance(0.70001f);
  // The gain of 9 makes a leak visible: if the record beyond the threshold were counted, the
  // average would be about 2.3 instead of 1.2.
  const std::vector<LearnedCandidate> candidates = {
      {at_distance(0.1f), choice(1)}, {exactly, choice(2)}, {beyond, choice(9)}};
  const auto s = learned_gains(song(), candidates, scales);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->source, Source::Learned);
  EXPECT_EQ(s->songs, 2u);
  // Weights 1/0.15 and 1/0.75: (6.667·1 + 1.333·2) / 8 = 1.1667.
  EXPECT_FLOAT_EQ(s->choice.gains_db[3], 1.2f);
  // The preamp is averaged with the same weights and rounded the same way as the gains: -1.1667
  // becomes -1.2.
  EXPECT_FLOAT_EQ(s->choice.preamp_db, -1.2f);

  // With no neighbour inside the threshold there is no suggestion at all, not a flat one; an empty
  // list ends the same way.
  EXPECT_FALSE(learned_gains(song(), std::vector<LearnedCandidate>{{beyond, choice(1)}}, scales).has_value());
  EXPECT_FALSE(learned_gains(song(), {}, scales).has_value());
}

TEST(LearnedGains, FiveNearestOfMany) {
  std::vector<LearnedCandidate> candidates;
  // Added from farthest to nearest, so taking the first five without ordering by distance would
  // fail. The farthest is at 0.58, inside the 0.7 threshold, so it is the limit of five that cuts
  // the list.
  for (int i = 29; i >= 0; --i) candidates.push_back({at_distance(0.02f * static_cast<float>(i)), choice(static_cast<float>(i))});
  const auto s = learned_gains(song(), candidates, unit_scales());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->songs, 5u);
  // Gains 0 … 4 at distances 0 … 0.08: nearest weigh most.
  float w[5], total = 0, sum = 0;
  for (int i = 0; i < 5; ++i) {
    // The added 0.05 keeps the weight finite at distance 0, where it is 20. The weights fall to
    // about 7.7 at 0.08, and the mean is 94.55 / 62.18 = 1.52, rounded to 1.5.
    w[i] = 1.0f / (0.02f * static_cast<float>(i) + 0.05f);
    total += w[i];
    sum += w[i] * static_cast<float>(i);
  }
  EXPECT_NEAR(s->choice.gains_db[0], std::round(sum / total * 10.0f) / 10.0f, 1e-6);
  EXPECT_EQ(describe_choice(*s), "Auto: custom (learnt from 5 similar songs)");
}

TEST(LearnedGains, RoundingToTenths) {
  struct Case {
    const char* name;
    std::vector<float> gains;  // all at distance 0
    float want;
  };
  // Equal distances give equal weights, so these are plain means. A half goes away from zero:
  // -0.25 becomes -0.3 and 0.25 becomes 0.3.
  const Case cases[] = {
      {"3.26 to 3.3", {3.26f}, 3.3f},
      {"mean of -0.25 to -0.3", {-0.2f, -0.3f}, -0.3f},
      {"0.25 to 0.3", {0.2f, 0.3f}, 0.3f},
      {"-12", {-12.0f}, -12.0f},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<LearnedCandidate> candidates;
    for (const float g : row.gains) candidates.push_back({song(), choice(g)});
    const auto s = learned_gains(song(), candidates, unit_scales());
    ASSERT_TRUE(s.has_value());
    EXPECT_FLOAT_EQ(s->choice.gains_db[0], row.want);
  }
}

TEST(LearnedGains, PresetOnlyWhenAllAgree) {
  const auto scales = unit_scales();
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> presets;
    std::optional<std::string> want;
    const char* label;
  };
  // A neighbour without a preset counts as disagreement, and names are compared with their case,
  // so "Rock" and "rock" differ. The label also switches between "song" and "songs".
  const Case cases[] = {
      {"one song", {"Rock"}, "Rock", "Auto: Rock (learnt from 1 similar song)"},
      {"two alike", {"Rock", "Rock"}, "Rock", "Auto: Rock (learnt from 2 similar songs)"},
      {"one without", {"Rock", "Rock", std::nullopt}, std::nullopt, "Auto: custom (learnt from 3 similar songs)"},
      {"different", {"Rock", "rock"}, std::nullopt, "Auto: custom (learnt from 2 similar songs)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<LearnedCandidate> candidates;
    for (std::size_t i = 0; i < row.presets.size(); ++i) {
      // Distances of 0.05, 0.10 and 0.15 all lie inside the threshold, so each listed preset has
      // its say. The gains are identical, which leaves the preset as the one thing that can
      // differ.
      candidates.push_back({at_distance(0.05f * static_cast<float>(i + 1)), choice(1, row.presets[i])});
    }
    const auto s = learned_gains(song(), candidates, scales);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->choice.preset, row.want);
    EXPECT_EQ(describe_choice(*s), row.label);
  }
}

TEST(GenreClass, KeywordsInClassOrder) {
  struct Case {
    std::optional<std::string> genre;
    std::optional<std::string> preset;
  };
  // Some texts hold the words of two classes, and the earlier class wins: "Jazz-Rock" is Jazz, and
  // "Drum & Bass" is Dance. Letter case does not matter, but the spelling does: "R&B" is known
  // while "Rhythm & Blues" is not.
  const Case cases[] = {
      {"Hard Rock", "Rock"},         {"Jazz-Rock", "Jazz"},      {"ELECTRONIC", "Dance"},
      {"Drum & Bass", "Dance"},      {"Dubstep", "Bass Boost"},  {"Soundtrack", std::nullopt},
      {"Opéra", "Classical"},        {"Rhythm & Blues", std::nullopt}, {"R&B", "Vocal"},
      {"Top 40", "Pop"},             {"K-Pop", "Pop"},           {std::nullopt, std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.genre.value_or("(none)"));
    const auto s = genre_class(row.genre);
    ASSERT_EQ(s.has_value(), row.preset.has_value());
    // Texts without a class end here, since the checks below read both optionals. The assertion
    // above makes sure that the two are set or empty together.
    if (!s) continue;
    EXPECT_EQ(s->source, Source::Genre);
    EXPECT_EQ(s->choice.preset, row.preset);
    EXPECT_EQ(describe_choice(*s), "Auto: " + *row.preset + " (from the genre)");
  }
  // Pins two numbers of the Rock curve, so that a preset with the right name but other gains is
  // noticed.
  const auto rock = genre_class("hard rock");
  ASSERT_TRUE(rock.has_value());
  EXPECT_EQ(rock->choice.preamp_db, -3.0f);
  EXPECT_EQ(rock->choice.gains_db[0], 4.0f);
}

TEST(DescribeChoice, YoursWithAndWithoutPreset) {
  Suggestion s{.source = Source::Yours, .songs = 0, .choice = choice(2, "Vocal")};
  EXPECT_EQ(describe_choice(s), "Auto: Vocal (your choice for this song)");
  // Dropping the preset while keeping the gains must turn the label to "custom", as it is the
  // preset name that the label shows.
  s.choice.preset.reset();
  EXPECT_EQ(describe_choice(s), "Auto: custom (your choice for this song)");
}

TEST(ReadSuggestion, AcceptedForms) {
  // The last gain has a fraction, so the check of index 9 covers both the order and the reading of
  // non-integers.
  const std::string gains = R"("gainsDb":[1,2,3,4,5,6,7,8,9,10.5])";
  struct Case {
    const char* name;
    std::string json;
    Source source;
    std::uint64_t songs;
    std::optional<std::string> preset;
  };
  // Key order and unknown keys do not matter, and -2 reads the same as -2.0. `songs` is looked at
  // only for a learned suggestion, so even the text "many" passes elsewhere and the count stays 0.
  const Case cases[] = {
      {"yours", R"({"source":"yours","preampDb":-2,)" + gains + "}", Source::Yours, 0, std::nullopt},
      {"learned, keys in another order", R"({"songs":3,)" + gains + R"(,"preampDb":-2.0,"source":"learned"})",
       Source::Learned, 3, std::nullopt},
      {"genre with preset and extra keys",
       R"({"source":"genre","preset":"Rock","extra":[1,{}],"preampDb":-2,)" + gains + "}", Source::Genre, 0,
       "Rock"},
      {"songs ignored unless learned", R"({"source":"yours","songs":"many","preampDb":-2,)" + gains + "}",
       Source::Yours, 0, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto s = read_suggestion(row.json);
    // The streamed text is evaluated only when the assertion fails, so `error()` is not called on
    // a result that holds a value.
    ASSERT_TRUE(s.has_value()) << to_string(s.error());
    EXPECT_EQ(s->source, row.source);
    EXPECT_EQ(s->songs, row.songs);
    EXPECT_EQ(s->choice.preamp_db, -2.0f);
    EXPECT_EQ(s->choice.gains_db[9], 10.5f);
    EXPECT_EQ(s->choice.preset, row.preset);
  }
}

TEST(ReadSuggestion, Refusals) {
  const std::string gains = R"("gainsDb":[1,2,3,4,5,6,7,8,9,10])";
  struct Case {
    const char* name;
    std::string json;
    SuggestionError want;
  };
  // A missing `source` or `songs` is reported as bad rather than as `Missing`, which is the answer
  // for an absent preamp. A field that is present with the wrong type or length gives `BadValue`.
  const Case cases[] = {
      {"not JSON", "{source", SuggestionError::NotJson},
      {"array", "[1,2]", SuggestionError::NotAnObject},
      {"no source", R"({"preampDb":0,)" + gains + "}", SuggestionError::BadSource},
      {"unknown source", R"({"source":"mine","preampDb":0,)" + gains + "}", SuggestionError::BadSource},
      {"source not a string", R"({"source":1,"preampDb":0,)" + gains + "}", SuggestionError::BadSource},
      {"learned without songs", R"({"source":"learned","preampDb":0,)" + gains + "}", SuggestionError::BadSongs},
      {"negative songs", R"({"source":"learned","songs":-1,"preampDb":0,)" + gains + "}", SuggestionError::BadSongs},
      {"fractional songs", R"({"source":"learned","songs":1.5,"preampDb":0,)" + gains + "}",
       SuggestionError::BadSongs},
      {"no preamp", R"({"source":"yours",)" + gains + "}", SuggestionError::Missing},
      {"nine gains", R"({"source":"yours","preampDb":0,"gainsDb":[1,2,3,4,5,6,7,8,9]})", SuggestionError::BadValue},
      {"preamp as text", R"({"source":"yours","preampDb":"0",)" + gains + "}", SuggestionError::BadValue},
      {"preset as number", R"({"source":"yours","preset":3,"preampDb":0,)" + gains + "}", SuggestionError::BadValue},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto s = read_suggestion(row.json);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), row.want);
    EXPECT_FALSE(to_string(s.error()).empty());
  }
}

TEST(MatchEqChoiceField, Numbers) {
  // Being a `static_assert`, this also requires the matcher to work at compile time.
  static_assert(eq::match_eq_choice_field("preampDb") == 0);
  EXPECT_EQ(eq::match_eq_choice_field("gainsDb"), 1);
  EXPECT_EQ(eq::match_eq_choice_field("preset"), 2);
  EXPECT_EQ(eq::match_eq_choice_field("source"), 3);
  // 3 is the answer for no match; names must match in case, and `source` is not a field of the
  // choice itself.
  EXPECT_EQ(eq::match_eq_choice_field("PreampDb"), 3);
  EXPECT_EQ(eq::match_eq_choice_field(""), 3);
}

}  // namespace
}  // namespace tavro_core::autoeq
