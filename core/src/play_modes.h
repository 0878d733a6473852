#pragma once
// Play modes shared by the settings, the engine, the player and the command
// line, stored and typed as lower-case words.

#include <array>
#include <optional>
#include <string_view>

namespace tavro_core {

enum class ReplayGainMode { Off, Track, Album };
enum class RepeatMode { Off, All, One };

// In the order the words are listed to users.
inline constexpr std::array<ReplayGainMode, 3> kReplayGainModes = {ReplayGainMode::Off, ReplayGainMode::Track,
                                                                   ReplayGainMode::Album};
inline constexpr std::array<RepeatMode, 3> kRepeatModes = {RepeatMode::Off, RepeatMode::All, RepeatMode::One};

// "off", "track", "album" / "off", "all", "one".
std::string_view word(ReplayGainMode mode);
std::string_view word(RepeatMode mode);

// The mode of exactly one of those words (case-sensitive), else none.
std::optional<ReplayGainMode> replaygain_mode_from_word(std::string_view text);
std::optional<RepeatMode> repeat_mode_from_word(std::string_view text);

}  // namespace tavro_core
