#pragma once
// The window's operations that put tracks into the player.

#include "player/player.h"

#include <filesystem>
#include <set>
#include <span>
#include <vector>

namespace tavro::gui {

struct App;

namespace queue {

// Appends the tracks; with `start` and an idle player, plays the first
// playable one.
void extend_at(App& app, std::span<const std::filesystem::path> tracks, bool start);
// Appends one track, never starting playback.
void insert_one(App& app, const std::filesystem::path& track);
// Makes the tracks the opened queue and plays it.
void append_opened(App& app, std::span<const std::filesystem::path> tracks);
// The file path of every entry of the active queue, in queue order.
std::vector<std::filesystem::path> track_refs(const App& app);
// Makes the radio queue of `seed` with its first songs (a radio answer that
// starts a radio).
void start_radio(App& app, const std::filesystem::path& seed, std::span<const std::filesystem::path> songs);

}  // namespace queue

namespace radio {
// Two songs of the first list, one of the second, none twice or left out,
// at most `maximum`.
std::vector<std::filesystem::path> pick_songs(std::span<const std::filesystem::path> first,
                                              std::span<const std::filesystem::path> second,
                                              std::set<std::filesystem::path>& leave_out, std::size_t maximum);
}  // namespace radio

}  // namespace tavro::gui
