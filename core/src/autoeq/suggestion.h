#pragma once
// The automatic equaliser: a suggested setting for a song from the user's
// own choice for it, from choices for songs that sound alike, or from the
// preset of its genre; the label the window shows for it; and the reading of
// a suggestion a server sent.

#include "features/record.h"
#include "settings/eq_choice.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavro_core::autoeq {

enum class Source {
  Yours,    // the user's stored choice for this song
  Learned,  // averaged from the choices for similar songs
  Genre,    // the built-in preset of the song's genre class
};

// "yours", "learned", "genre".
std::string_view source_word(Source source);

struct Suggestion {
  Source source = Source::Genre;
  std::uint64_t songs = 0;  // Learned: how many similar songs it was learned from
  EqChoice choice;
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

// "Auto: Rock (from the genre)", "Auto: custom (learnt from 3 similar songs)", …
std::string describe_choice(const Suggestion& suggestion);

// A song with features and the choice the user stored for it.
struct LearnedCandidate {
  features::Features features;
  EqChoice choice;
};

// The weighted mean of the choices of the (up to) five candidates that sound
// most like the song, within distance 0.7; values rounded to tenths of a dB.
// None when no candidate is that close.
std::optional<Suggestion> learned_gains(const features::Features& song, std::span<const LearnedCandidate> candidates,
                                        const features::Scales& scales);

// The built-in preset of the genre's class (keywords of the folded genre),
// or none for no genre or a genre of no class.
std::optional<Suggestion> genre_class(const std::optional<std::string>& genre);

enum class SuggestionError {
  NotJson,      // the text does not parse as JSON
  NotAnObject,  // it is not a JSON object
  BadSource,    // source is missing, not a string, or not one of the three words
  BadSongs,     // a learned suggestion without songs as a non-negative integer
  Missing,      // preampDb or gainsDb is missing
  BadValue,     // a value of the wrong type, or not exactly ten gains
};

std::string_view to_string(SuggestionError error);

// Reads the JSON object of a suggestion: source, songs (learned only),
// preampDb, gainsDb (ten numbers) and an optional preset; keys in any order,
// other keys ignored.
std::expected<Suggestion, SuggestionError> read_suggestion(std::string_view json);

}  // namespace tavro_core::autoeq
