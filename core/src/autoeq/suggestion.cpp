/*
 * Builds equaliser suggestions from two kinds of evidence, similar songs with known choices or
 * keywords in the genre text, and also words them for display and reads them back from JSON. Both
 * builders return nothing when their evidence is lacking, which leaves the order of trying them to
 * the caller. The reader checks the source itself and leaves the setting to the stored-choice
 * reader, so both forms share one set of rules for gains and preamp.
 */
#include "autoeq/suggestion.h"

#include "engine/eq_presets.h"
#include "library/db/fold.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace tavro_core::autoeq {
namespace {

// Inclusive limit on the distance returned by features::similarity, where smaller means more
// alike.
constexpr float kMaxDistance = 0.7f;
constexpr std::size_t kMostSongs = 5;

// The preset must match a built-in preset's name exactly, since genre_class looks it up by that
// text.
struct GenreClass {
  const char* preset;
  std::initializer_list<const char*> keywords;
};

// Tested in this order; the first class with a keyword in the folded genre
// wins, so "jazz-rock" is Jazz.
const std::array<GenreClass, 7> kGenreClasses = {{
    {"Classical", {"classical", "orchestra", "symphon", "opera", "baroque", "chamber"}},
    {"Jazz", {"jazz", "swing", "bebop", "big band"}},
    {"Bass Boost", {"hip hop", "hip-hop", "hiphop", "rap", "reggae", "dub"}},
    {"Dance", {"dance", "electro", "house", "techno", "trance", "edm", "club", "disco", "drum"}},
    {"Rock", {"metal", "punk", "grunge", "rock", "hard"}},
    {"Vocal", {"vocal", "soul", "r&b", "rnb", "gospel", "ballad", "easy listening"}},
    {"Pop", {"pop", "top 40"}},
}};

// To tenths of a dB, halves away from zero.
float tenths(float value) { return std::round(value * 10.0f) / 10.0f; }

// Carries the shared reader's errors over one to one. The return after the switch serves only
// values outside the enumeration.
SuggestionError from_choice_error(EqChoiceError error) {
  switch (error) {
    case EqChoiceError::NotJson: return SuggestionError::NotJson;
    case EqChoiceError::NotAnObject: return SuggestionError::NotAnObject;
    case EqChoiceError::Missing: return SuggestionError::Missing;
    case EqChoiceError::BadValue: return SuggestionError::BadValue;
  }
  return SuggestionError::BadValue;
}

}  // namespace

// These words are the ones read_suggestion accepts, so a change here needs the same change there.
std::string_view source_word(Source source) {
  switch (source) {
    case Source::Yours: return "yours";
    case Source::Learned: return "learned";
    case Source::Genre: return "genre";
  }
  return "genre";
}

std::string describe_choice(const Suggestion& s) {
  const std::string name = s.choice.preset.value_or("custom");
  switch (s.source) {
    case Source::Yours: return fmt::format("Auto: {} (your choice for this song)", name);
    case Source::Learned:
      return fmt::format("Auto: {} (learnt from {} similar song{})", name, s.songs, s.songs == 1 ? "" : "s");
    case Source::Genre: return fmt::format("Auto: {} (from the genre)", name);
  }
  return {};
}

// Averages the choices of the nearest songs, closer ones counting more. The preamp and each band
// are averaged separately with the same weights, then rounded to tenths.
std::optional<Suggestion> learned_gains(const features::Features& song, std::span<const LearnedCandidate> candidates,
                                        const features::Scales& scales) {
  struct Near {
    // Points into the caller's span, so it is valid only during this call.
    const LearnedCandidate* candidate;
    float distance;
  };
  std::vector<Near> near;
  for (const LearnedCandidate& c : candidates) {
    const float d = features::similarity(scales, song, c.features);
    if (d <= kMaxDistance) near.push_back({&c, d});  // false for NaN
  }
  if (near.empty()) return std::nullopt;
  // Equal distances keep the candidates' order, which then decides who makes the cut and whose
  // preset is compared. NaN distances were left out above, as they would break the ordering the
  // sort relies on.
  std::stable_sort(near.begin(), near.end(), [](const Near& a, const Near& b) { return a.distance < b.distance; });
  near.resize(std::min(near.size(), kMostSongs));

  std::vector<float> weights;
  float total = 0.0f;
  for (const Near& n : near) {
    // The added 0.05 keeps an exact match finite: distance 0 weighs 20, distance 0.45 weighs 2 and
    // the limit of 0.7 weighs about 1.33.
    weights.push_back(1.0f / (n.distance + 0.05f));
    total += weights.back();
  }
  // With distances 0.05 and 0.45 the weights are 10 and 2, so gains of 6 and 0 dB give 60 / 12 =
  // 5.0 dB. The total is above zero because at least one song is near.
  const auto mean = [&](auto value_of) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < near.size(); ++i) sum += weights[i] * value_of(near[i].candidate->choice);
    return tenths(sum / total);
  };

  Suggestion s{.source = Source::Learned, .songs = near.size(), .choice = {}};
  s.choice.preamp_db = mean([](const EqChoice& c) { return c.preamp_db; });
  for (std::size_t band = 0; band < EQ_BANDS; ++band) {
    s.choice.gains_db[band] = mean([band](const EqChoice& c) { return c.gains_db[band]; });
  }
  const std::optional<std::string>& nearest = near.front().candidate->choice.preset;
  // The name is kept only if all the songs used carry it. One song with another preset, or with
  // none, leaves it unset, and describe_choice then says "custom".
  const bool same_preset = nearest && std::all_of(near.begin(), near.end(), [&](const Near& n) {
                             return n.candidate->choice.preset == nearest;
                           });
  if (same_preset) s.choice.preset = nearest;
  return s;
}

// Keywords match anywhere in the folded text, so "symphon" covers both symphony and symphonic.
// Class order settles overlaps: "symphonic metal" is Classical, not Rock.
std::optional<Suggestion> genre_class(const std::optional<std::string>& genre) {
  if (!genre) return std::nullopt;
  const std::string folded = library::query::fold_key(*genre);
  for (const GenreClass& c : kGenreClasses) {
    const bool matches = std::any_of(c.keywords.begin(), c.keywords.end(),
                                     [&](const char* keyword) { return folded.find(keyword) != std::string::npos; });
    if (!matches) continue;
    for (const auto& preset : eq::builtin_presets()) {
      if (preset.name != c.preset) continue;
      return Suggestion{.source = Source::Genre,
                        .songs = 0,
                        .choice = {.preamp_db = preset.preamp_db, .gains_db = preset.gains_db, .preset = preset.name}};
    }
    // The first matching class is final: if its preset is not among the built-in ones there is no
    // suggestion, and later classes are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

std::string_view to_string(SuggestionError error) {
  switch (error) {
    case SuggestionError::NotJson: return "equaliser suggestion is not JSON";
    case SuggestionError::NotAnObject: return "equaliser suggestion is not a JSON object";
    case SuggestionError::BadSource: return "equaliser suggestion has no known source";
    case SuggestionError::BadSongs: return "learned equaliser suggestion lacks its song count";
    case SuggestionError::Missing: return "equaliser suggestion lacks preampDb or gainsDb";
    case SuggestionError::BadValue: return "equaliser suggestion has a value of the wrong kind";
  }
  return {};
}

// Parses the text twice, first for the source keys and then for the setting. A bad source is
// therefore reported ahead of a bad gain.
std::expected<Suggestion, SuggestionError> read_suggestion(std::string_view text) {
  using nlohmann::json;
  Suggestion s;
  try {
    // With exceptions off, malformed text comes back as a discarded value, which the next check
    // turns into NotJson.
    const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::unexpected(SuggestionError::NotJson);
    if (!parsed.is_object()) return std::unexpected(SuggestionError::NotAnObject);
    const auto source = parsed.find("source");
    if (source == parsed.end() || !source->is_string()) return std::unexpected(SuggestionError::BadSource);
    const auto& word = source->get_ref<const std::string&>();
    if (word == "yours") {
      s.source = Source::Yours;
    } else if (word == "genre") {
      s.source = Source::Genre;
    } else if (word == "learned") {
      s.source = Source::Learned;
      const auto songs = parsed.find("songs");
      // Takes only a non-negative integer: -1, 2.5 and "3" are refused, while 0 passes. The other
      // sources never look at this key.
      if (songs == parsed.end() || !songs->is_number_unsigned()) return std::unexpected(SuggestionError::BadSongs);
      s.songs = songs->get<std::uint64_t>();
    } else {
      return std::unexpected(SuggestionError::BadSource);
    }
  } catch (const json::exception&) {
    // Types are checked before every read; nothing of the library's should
    // escape, but its exceptions must not leave this module either.
    return std::unexpected(SuggestionError::BadValue);
  }
  // The setting itself reads as a stored choice does; the source keys are
  // among the ones that reader ignores.
  auto choice = read_eq_choice(text);
  if (!choice) return std::unexpected(from_choice_error(choice.error()));
  s.choice = std::move(*choice);
  return s;
}

}  // namespace tavro_core::autoeq
