#pragma once
// Engine events in the window: the player sees each event first and hands
// back its notices, which move the window's now-playing record, status line,
// worker requests, radio top-up and saving. Also the play count on ticks and
// the playback settings sent to the engine. Window thread only.

#include "engine/commands.h"
#include "engine/track_info.h"
#include "gui/runtime/task.h"
#include "player/player.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::gui {

struct App;

// Lets the player see the event, follows a switch between its queues in the
// queue pane, then applies the notices.
void route_engine_event(App& app, const tavro_core::engine::EngineEvent& event);

// Applies the notices in order, then copies a fresh status and publishes the
// play state.
void handle_engine_event(App& app, std::vector<tavro_core::player::PlayerEvent> notices);

// The position from which a play of the track counts: half its length, at
// most 240 s; none when its length is unknown.
std::optional<std::chrono::nanoseconds> play_count_threshold(const tavro_core::engine::TrackInfo& info);

// On each tick, after the status copy: counts the play of the current track
// once it passed the threshold. The write runs as a job on its own database
// connection; the outbox flush is sent after it.
Task record_play(App& app);

// At a track start in a radio queue: asks for more songs when at most three
// follow the current one and no request is under way. True when it asked.
bool radio_top_up(App& app);

// ReplayGain and the transition from the settings, to the engine.
void apply_playback_settings(App& app);

// The status line of a file that cannot be opened and of a song that cannot
// be fetched.
std::string skipped_status(const std::filesystem::path& path);
std::string unavailable_status(const std::string& reason);

}  // namespace tavro::gui
