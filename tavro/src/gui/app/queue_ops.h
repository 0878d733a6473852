#pragma once
// The window's operations on the queue: the selection rules, the list keys,
// scrolling to the current row, putting tracks into the player, the radio
// queue, and the lists that leave the queue. Window thread only, except the
// pure helpers marked for jobs.

#include "library/db/playlist.h"
#include "player/player.h"
#include "tags/tags.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tavro::gui {

struct App;
struct QueuePane;
struct Task;

using tavro_core::queue::EntryId;

namespace selection {
// `selected` = {id}, the cursor on it.
void select_only(QueuePane& pane, EntryId id);
// Shift with a usable anchor extends from the cursor (Ctrl keeps what was
// selected); Ctrl toggles the row; else the row alone.
void click(QueuePane& pane, EntryId id, bool ctrl, bool shift, std::span<const EntryId> order);
// Every id of the order; the cursor stays when among them, else the first.
void select_all(QueuePane& pane, std::span<const EntryId> order);
}  // namespace selection

namespace queue {

// Whether the pane shows the queue the player is using.
bool shows_active(const App& app);
// The active queue's ids as the pane lists them: play order when asked for
// and shuffle is on, else queue order.
std::vector<EntryId> display_order(const App& app);

// Appends the tracks; with `start` and an idle player, plays the first
// playable one.
void extend_at(App& app, std::span<const std::filesystem::path> tracks, bool start);
// extend_at for tracks a job checked (tavro_core::queue::check_path).
void extend_checked(App& app, std::span<const tavro_core::queue::CheckedPath> tracks, bool start);
// Appends one track, never starting playback.
void insert_one(App& app, const std::filesystem::path& track);
// Every path expanded (a folder's audio files, a playlist's entries, the
// file), in order. Reads the disk: for jobs.
std::vector<std::filesystem::path> opened_paths(std::span<const std::filesystem::path> paths);
// Makes the tracks the opened queue and plays it.
void append_opened(App& app, std::span<const std::filesystem::path> tracks);
// The file path of every entry of the active queue, in queue order.
std::vector<std::filesystem::path> track_refs(const App& app);
// One playlist item per entry, titled and timed from the tags.
std::vector<tavro_core::playlist::PlaylistItem> entries_for_playlist(
    std::span<const tavro_core::queue::QueueEntry> entries,
    const std::map<std::filesystem::path, tavro_core::tags::TrackTags>& tags);

// The cursor keys (kinds 0 line, 1 page, 2 first, 3 last): the scroll task
// that keeps the new cursor row in view.
Task move_list_cursor(App& app, std::uint64_t kind, std::int64_t step);
// Enter (4), Delete (5) and the row moves (6 and more, step ±1).
void list_action(App& app, std::uint64_t kind, std::int64_t step);
// Scrolls the current row one third down the view; unless `force`, only
// when it is not fully visible.
Task scroll_to_current(const App& app, bool force);

}  // namespace queue

namespace radio {
// Makes the queue a radio queue of the seed: kept playing when the seed is
// the current song, else the old queue kept for "Undo clear".
void start_queue(App& app, const std::filesystem::path& seed, std::span<const std::filesystem::path> songs);
}  // namespace radio

// The pane's texts.
// "{}:{:02}" or "{}:{:02}:{:02}" from whole seconds.
std::string total_time_text(std::uint64_t seconds);
// "{} track{} · {}".
std::string count_text(std::size_t tracks, std::uint64_t seconds);
// "Move 3 songs above the marked row" and the like.
std::string drag_feedback_text(bool from_queue, std::size_t songs, bool over_queue, bool has_target);
// "artist - title", the title, else the file name.
std::string row_label(const tavro_core::tags::TrackTags* tags, const std::filesystem::path& path);
// "{}:{:02}" of the duration; empty for zero.
std::string duration_text(const tavro_core::tags::TagDuration& duration);

}  // namespace tavro::gui
