/*
 * Converts the play-mode enums to their lower-case words and back. The switches in the `word`
 * overloads are the one place that spells the words: parsing runs a mode list through `word` and
 * compares, so a new mode needs its case there and its entry in the list.
 */
#include "settings/play_modes.h"

namespace tavro_core {
namespace {

template <typename Mode, std::size_t N>
std::optional<Mode> from_word(const std::array<Mode, N>& modes, std::string_view text) {
  for (const Mode mode : modes) {
    // The comparison is exact, so "Track" and an empty text give none.
    if (word(mode) == text) return mode;
  }
  return std::nullopt;
}

}  // namespace

std::string_view word(ReplayGainMode mode) {
  switch (mode) {
    case ReplayGainMode::Off:
      return "off";
    case ReplayGainMode::Track:
      return "track";
    case ReplayGainMode::Album:
      return "album";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "off";
}

std::string_view word(RepeatMode mode) {
  switch (mode) {
    case RepeatMode::Off:
      return "off";
    case RepeatMode::All:
      return "all";
    case RepeatMode::One:
      return "one";
  }
  return "off";
}

std::string_view word(Transition transition) {
  switch (transition) {
    case Transition::Gapless:
      return "gapless";
    case Transition::Gap:
      return "gap";
    case Transition::Crossfade:
      return "crossfade";
  }
  return "gapless";
}

std::optional<ReplayGainMode> replaygain_mode_from_word(std::string_view text) {
  return from_word(kReplayGainModes, text);
}

std::optional<RepeatMode> repeat_mode_from_word(std::string_view text) { return from_word(kRepeatModes, text); }

std::optional<Transition> transition_from_word(std::string_view text) { return from_word(kTransitions, text); }

}  // namespace tavro_core
