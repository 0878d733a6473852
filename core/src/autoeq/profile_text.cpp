/*
 * Turns the numbers of a song's profile into display text. Percentile measures share one sentence
 * pattern, while tempo and key have their own wording. The row order is fixed by the list that
 * builds them.
 */
#include "autoeq/profile_text.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace tavro_core::profile {
namespace {

// Indexed by semitones above C, with one spelling for each black key.
constexpr std::array<const char*, 12> kNoteNames = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};

// No decimals; ties go to the even number (42.5 shows as 42).
std::string whole(float value) { return fmt::format("{}", static_cast<long long>(std::nearbyint(value))); }

// The percentile is printed as given, so it must already be on a 0 to 100 scale: 73.4 reads
// "steadier than 73% of your songs".
std::string comparative(const char* more, float percentile) {
  return fmt::format("{} than {}% of your songs", more, whole(percentile));
}

}  // namespace

// The remainder keeps the index inside the table: key 18 gives 6, F#.
std::string key_name(const radio::Profile& profile) {
  return fmt::format("{} {}", kNoteNames[profile.key % 12], profile.major ? "major" : "minor");
}

// A tempo that is not above zero stands for no detected beat and gets words instead of "0 BPM".
std::vector<ProfileRow> describe(const radio::Profile& p) {
  return {
      {"Tempo", p.bpm > 0 ? fmt::format("{} BPM", whole(p.bpm)) : "no steady beat",
       "Beats per minute: how fast the music pulses. It can read half or double."},
      {"Beat", comparative("steadier", p.beat),
       "How clear and regular the pulse is (drums high, ballads and classical low)."},
      {"Key", key_name(p), "The home note and scale; major tends to sound brighter, minor darker. A rough guess."},
      {"Brightness", comparative("brighter", p.brightness), "Treble and sparkle against warmth and bass."},
      {"Energy", comparative("louder and denser", p.energy), "How loud and full the sound is on average."},
      {"Dynamics", comparative("more varied", p.dynamics), "How much it swings between quiet and loud passages."},
  };
}

}  // namespace tavro_core::profile
