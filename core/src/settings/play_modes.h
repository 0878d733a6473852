#pragma once
// Play modes shared by the settings, the engine, the player and the command
// line, stored and typed as lower-case words.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavro_core {

enum class ReplayGainMode { Off, Track, Album };
enum class RepeatMode { Off, All, One };
// How one track changes into the next.
enum class Transition : std::uint8_t {
  Gapless = 0,    // the next track starts exactly where this one ends
  Gap = 1,        // silence between the tracks
  Crossfade = 2,  // one track fades into the next
};

// The engine's track-change setting; `length` means nothing for gapless.
struct TransitionSetting {
  Transition kind = Transition::Gapless;
  std::chrono::nanoseconds length{0};

  friend bool operator==(const TransitionSetting&, const TransitionSetting&) = default;
};

// In the order the words are listed to users.
inline constexpr std::array<ReplayGainMode, 3> kReplayGainModes = {ReplayGainMode::Off, ReplayGainMode::Track,
                                                                   ReplayGainMode::Album};
inline constexpr std::array<RepeatMode, 3> kRepeatModes = {RepeatMode::Off, RepeatMode::All, RepeatMode::One};
inline constexpr std::array<Transition, 3> kTransitions = {Transition::Gapless, Transition::Gap,
                                                           Transition::Crossfade};

// "off", "track", "album" / "off", "all", "one" / "gapless", "gap", "crossfade".
std::string_view word(ReplayGainMode mode);
std::string_view word(RepeatMode mode);
std::string_view word(Transition transition);

// The mode of exactly one of those words (case-sensitive), else none.
std::optional<ReplayGainMode> replaygain_mode_from_word(std::string_view text);
std::optional<RepeatMode> repeat_mode_from_word(std::string_view text);
std::optional<Transition> transition_from_word(std::string_view text);

}  // namespace tavro_core
