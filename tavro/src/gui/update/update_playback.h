#pragma once
// The transport's rules as pure functions, used by the playback arms.

#include "settings/play_modes.h"

#include <chrono>
#include <cstdint>

namespace tavro::gui {

struct App;

// SeekBy's target: back by whole seconds keeping the fraction (0 when fewer
// whole seconds than the step remain), forward by adding.
std::chrono::nanoseconds seek_target(std::chrono::nanoseconds position, std::int64_t seconds);

// The volume a step count gives: on the 0.05 grid, within 0 … 1.
float volume_step(float volume, std::int64_t steps);

// off → all → one → off.
tavro_core::RepeatMode next_repeat(tavro_core::RepeatMode mode);

// Stops, and keeps the queue pane on the queue the player now uses.
void stop_playback(App& app);

}  // namespace tavro::gui
