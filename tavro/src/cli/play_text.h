#pragma once
// The pure parts of the terminal player: its transition from the options,
// the volume steps, the seek targets and the texts it shows.

#include "cli/args.h"
#include "engine/track_info.h"
#include "settings/play_modes.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tavro::cli {

// Crossfade wins over gap, else gapless; seconds clamped to 0..3 (NaN as 0).
tavro_core::TransitionSetting play_transition(const CliCommand::Play& options);

// round((volume + step) / 0.05) × 0.05, clamped to 0..1.
float volume_step(float volume, float step);

// The left-arrow target: five seconds back, never below 0.
std::chrono::nanoseconds seek_back(std::chrono::nanoseconds position);

// "3:07", "75:03".
std::string clock_text(std::chrono::nanoseconds position);

// The now-playing lines of entry `index` (1-based) of `count`.
std::vector<std::string> now_playing_lines(const tavro_core::engine::TrackInfo& info, std::size_t index,
                                           std::size_t count, tavro_core::ReplayGainMode mode);

// "  > 0:03 / 3:07  vol 100%" (without the leading erase).
std::string status_text(tavro_core::engine::PlayState state, std::chrono::nanoseconds position,
                        std::optional<std::chrono::nanoseconds> length, float volume);

// A message line, its text escaped (it may come from tags, paths or the
// decoder): to a terminal a carriage return, erase line, the text and
// "\r\n", which overwrite the status line; elsewhere the text and "\n".
std::string message_line(std::string_view text, bool terminal);

inline constexpr const char* kKeyHelp = "space pause · ←/→ seek 5s · n/p next/prev · +/- volume · q quit";

}  // namespace tavro::cli
