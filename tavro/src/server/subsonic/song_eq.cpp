/*
 * Reads, suggests and stores a user's equaliser setting for a song. Incoming text goes through
 * parse_eq, which accepts two JSON shapes and brings both to choice_of for the same checks;
 * outgoing settings go through answer_of, which adds the source they came from. A look-up tries
 * the stored choice first, then one learnt from the user's other choices, then the genre, and
 * stops at the first that gives something.
 */
#include "server/subsonic/song_eq.h"

#include "autoeq/suggestion.h"
#include "base/json.h"
#include "library/users/track_settings.h"
#include "server/feature_cache.h"
#include "server/subsonic/method.h"
#include "server/subsonic/objects.h"
#include "server/subsonic/sound.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tavro::server::subsonic::autoeq {
namespace {

namespace library = tavro_core::library;
namespace core_eq = tavro_core::autoeq;
using nlohmann::json;

// Far more than any honest setting needs; longer texts are not parsed.
constexpr std::size_t kMaxEqText = 4096;
// The limit itself is allowed: 24 and -24 pass, 24.5 is refused.
constexpr double kMaxGainDb = 24;
// Shared by gain and parse_eq, so 25 and a number too large to read, such as 1e999, are refused in
// the same words.
constexpr std::string_view kOutOfRange = "eq: gains out of range";

// A number as a gain: finite, within ±24 dB (which also keeps it a float).
std::expected<float, std::string> gain(const json& value, std::string_view name) {
  if (!value.is_number()) return std::unexpected(fmt::format("eq: {} is not a number", name));
  const double d = value.get<double>();
  if (!std::isfinite(d) || std::fabs(d) > kMaxGainDb) return std::unexpected(std::string(kOutOfRange));
  return static_cast<float>(d);
}

// `preset` is null when the text has no such member; a JSON null means the same, and both leave
// the choice without a preset. Because shape comes first, a preamp of 99 with only nine gains is
// refused for the gains, not for the range.
std::expected<core_eq::EqChoice, std::string> choice_of(const json& preamp, const json& gains, const json* preset) {
  // Shape first, so a malformed text is told as such before any range.
  if (!preamp.is_number()) return std::unexpected(std::string("eq: preampDb is not a number"));
  if (!gains.is_array() || gains.size() != core_eq::EQ_BANDS) {
    return std::unexpected(std::string("eq: gainsDb is not an array of 10 numbers"));
  }
  for (const auto& g : gains) {
    if (!g.is_number()) return std::unexpected(std::string("eq: gainsDb is not an array of 10 numbers"));
  }
  if (preset != nullptr && !preset->is_null() && !preset->is_string()) {
    return std::unexpected(std::string("eq: preset is neither a string nor null"));
  }
  core_eq::EqChoice choice;
  // The types were checked above, so from here on gain can refuse only for the range.
  auto p = gain(preamp, "preampDb");
  if (!p) return std::unexpected(std::move(p.error()));
  choice.preamp_db = *p;
  for (std::size_t i = 0; i < core_eq::EQ_BANDS; ++i) {
    auto g = gain(gains[i], "gainsDb");
    if (!g) return std::unexpected(std::move(g.error()));
    choice.gains_db[i] = *g;
  }
  if (preset != nullptr && preset->is_string()) choice.preset = preset->get<std::string>();
  return choice;
}

// "preset" and "songs" are sent only when they apply. `songs` counts for a learnt suggestion
// alone; callers with another source pass 0, which is not sent.
json answer_of(const core_eq::EqChoice& choice, core_eq::Source source, std::uint64_t songs) {
  json gains = json::array();
  for (const float g : choice.gains_db) gains.push_back(json_float(g));
  json out = {{"gainsDb", std::move(gains)},
              {"preampDb", json_float(choice.preamp_db)},
              {"source", core_eq::source_word(source)}};
  if (choice.preset) out["preset"] = *choice.preset;
  if (source == core_eq::Source::Learned) out["songs"] = songs;
  return json{{"songEq", std::move(out)}};
}

}  // namespace

// The length is checked before parsing, so the parser's work is bounded by kMaxEqText. The
// returned messages already begin with "eq:" and are sent on unchanged by set_song_eq.
std::expected<core_eq::EqChoice, std::string> parse_eq(std::string_view text) {
  if (text.size() > kMaxEqText) return std::unexpected(fmt::format("eq: longer than {} bytes", kMaxEqText));
  auto parsed = tavro_core::base::parse_described(text);
  if (!parsed) {
    // A number beyond even a double's range is the reader's overflow.
    if (parsed.error().starts_with("number overflow")) return std::unexpected(std::string(kOutOfRange));
    return std::unexpected("eq: " + parsed.error());
  }
  const json& value = *parsed;
  if (value.is_object()) {
    // Members are looked up with find because the value is const, where operator[] on a missing
    // key is not allowed.
    const auto preamp = value.find("preampDb");
    const auto gains = value.find("gainsDb");
    if (preamp == value.end()) return std::unexpected(std::string("eq: preampDb is missing"));
    if (gains == value.end()) return std::unexpected(std::string("eq: gainsDb is missing"));
    const auto preset = value.find("preset");
    return choice_of(*preamp, *gains, preset == value.end() ? nullptr : &*preset);
  }
  if (value.is_array()) {
    // Unlike in the object form, the preset cannot be left out here: without one the third element
    // has to be null, as in [-3, [ten gains], null].
    if (value.size() != 3) return std::unexpected(std::string("eq: the array form has three elements"));
    return choice_of(value[0], value[1], &value[2]);
  }
  return std::unexpected(std::string("eq: neither an object nor an array"));
}

MethodResult get_song_eq(MethodContext& context) {
  auto track = song_of_id(context);
  if (!track) return std::unexpected(std::move(track.error()));
  auto stored = library::eq_choice(context.db, context.user.user_id, track->id);
  if (!stored) return std::unexpected(database_error(stored.error()));
  if (*stored) return answer_of(**stored, core_eq::Source::Yours, 0);

  // Reached only when the user has stored nothing for this song, so the index is not fetched for a
  // stored choice.
  auto index = feature_index(context);
  if (!index) return std::unexpected(std::move(index.error()));
  const auto& features = (*index)->features;
  // A song without features cannot be compared with others, so it goes straight to the genre.
  if (const auto own = features.find(track->id); own != features.end()) {
    auto choices = library::eq_choices_of_user(context.db, context.user.user_id);
    if (!choices) return std::unexpected(database_error(choices.error()));
    std::vector<core_eq::LearnedCandidate> candidates;
    // Choices for songs that are not in the index are skipped, as there is nothing to compare. The
    // rest are moved out, so `choices` must not be read after this loop.
    for (auto& c : *choices) {
      if (const auto f = features.find(c.track_id); f != features.end()) {
        candidates.push_back(core_eq::LearnedCandidate{f->second, std::move(c.choice)});
      }
    }
    // With no result here, for instance when nothing suitable was found among the candidates,
    // control falls through to the genre.
    if (auto learned = core_eq::learned_gains(own->second, candidates, (*index)->scales)) {
      return answer_of(learned->choice, core_eq::Source::Learned, learned->songs);
    }
  }
  if (auto genre = core_eq::genre_class(track->genre)) return answer_of(genre->choice, core_eq::Source::Genre, 0);
  // No suggestion is not an error: the client gets an empty "songEq" without gains or source.
  return json{{"songEq", json::object()}};
}

MethodResult set_song_eq(MethodContext& context) {
  auto track = song_of_id(context);
  if (!track) return std::unexpected(std::move(track.error()));
  auto text = context.params.required("eq");
  if (!text) return std::unexpected(std::move(text.error()));
  auto choice = parse_eq(*text);
  // Each refusal of parse_eq goes out under this one code, so only the message tells a wrong shape
  // from a wrong range.
  if (!choice) return std::unexpected(ApiError(ErrorCode::MissingParameter, std::move(choice.error())));
  if (auto stored = library::set_eq_choice(context.db, context.user.user_id, track->id, *choice); !stored) {
    return std::unexpected(database_error(stored.error()));
  }
  return json::object();
}

MethodResult clear_song_eqs(MethodContext& context) {
  auto cleared = library::clear_eq_choices(context.db, context.user.user_id);
  if (!cleared) return std::unexpected(database_error(cleared.error()));
  return json{{"cleared", *cleared}};
}

}  // namespace tavro::server::subsonic::autoeq
