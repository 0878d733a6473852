#pragma once
// The queue pane's rows as the view draws them: labels, durations and the
// header's count, rebuilt by the update when the shown queue, its order or
// the tags change, never per frame.

#include "player/player.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro::gui {

struct App;

struct QueueRow {
  tavro_core::queue::EntryId id = 0;
  std::string label;     // with "  (missing)" for an entry that is not playable
  std::string duration;  // "m:ss", empty without tags or for zero
  bool playable = false;
};

struct QueueListing {
  // What the rows were built from; `shown` none until the first build.
  std::optional<tavro_core::player::QueueSide> shown;
  bool in_play_order = false;
  // What each entry was, in queue order: the path points at its key in by_path.
  struct Entry {
    tavro_core::queue::EntryId id = 0;
    bool playable = false;
    const std::string* path = nullptr;
  };
  std::vector<Entry> entries;
  std::vector<tavro_core::queue::EntryId> order;                     // the play order when shown in it
  std::size_t tag_count = 0;
  // Each shown path's rows and entries and the length its tags gave, so
  // that tags arriving one file at a time mend their rows and the total
  // rather than rebuilding thousands of rows for each.
  struct PathRows {
    std::vector<std::uint32_t> rows;
    std::uint32_t entries = 0;
    std::uint64_t secs = 0;
    std::uint64_t nanos = 0;
  };
  std::unordered_map<std::string, PathRows> by_path;  // by the path's bytes
  std::uint64_t secs = 0;   // the total of the entries' lengths
  std::uint64_t nanos = 0;

  std::vector<QueueRow> rows;  // in the shown order
  // Counts the builds from scratch: what is kept per row id (the rows'
  // stars) holds only while it stays, since another queue may reuse ids.
  std::uint64_t build = 0;
  std::string count;           // "{} track{} · {}"
};

// The queue the pane shows: the active one, or the other one when asked for
// and it exists.
tavro_core::player::QueueSide shown_side(const App& app);
// Whether what the queue pane saves is the main queue: it is the one played
// and the one shown (the queue's playlist belongs to it).
bool saves_main_queue(const App& app);
// The shown queue (none without a player).
const tavro_core::queue::Queue* shown_queue(const App& app);

// Rebuilds the listing when what it shows changed; true when it did. With
// `queue_unchanged` (a message that only brought tags) only the rows of the
// noted tags are looked at.
bool refresh_listing(App& app, bool queue_unchanged = false);

}  // namespace tavro::gui
