#pragma once
// The play queue over the audio engine: which entry plays, which one the
// engine preloads, what happens at the end of a track, on next and previous,
// under shuffle and repeat, when a file fails or must be fetched first; and
// the stashed side queue of files opened from outside. Everything it does to
// the sound goes out as engine commands.
//
// Thread model: one owner thread only (the window's update thread or the
// terminal player's loop), which also hands it every engine event in the
// engine's order. It holds no locks; it reads the engine's status through
// EngineHandle::status.

#include "base/order.h"
#include "engine/commands.h"
#include "engine/handle.h"
#include "player/queue.h"
#include "settings/play_modes.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tavro_core::player {

using queue::EntryId;
using queue::Queue;

enum class QueueSide : std::uint8_t { Main = 0, Side = 1 };

// An entry the player wants to play whose file is not available yet, or a
// restored entry whose saved position waits until its file can be loaded.
struct WaitingEntry {
  std::chrono::nanoseconds position{0};
  EntryId id = 0;
  bool start = false;  // start playing once the file can be loaded
};

struct Requested {
  EntryId id = 0;
  bool start = false;  // Resume was sent with the Play
};

// The queue that is not active, with what belongs to it.
struct SavedQueue {
  Queue queue;
  std::vector<EntryId> history;
  std::optional<order::ShuffleOrder> shuffle;
  std::optional<std::pair<EntryId, std::chrono::nanoseconds>> position;  // where it was when stashed
};

namespace notice {
// This entry is now the current one.
struct NowPlaying {
  EntryId id = 0;
  engine::TrackInfo info;
};
// This entry's file could not be played or fetched; it is now not playable.
struct Skipped {
  std::filesystem::path path;
  std::string error;
};
// A message for the user (fetching the waited-for file was put off).
struct Notice {
  std::string text;
};
// The queue has nothing more to play.
struct End {};
// An engine event passed on unchanged.
struct Forwarded {
  engine::EngineEvent event;
};
}  // namespace notice

using PlayerEvent = std::variant<notice::NowPlaying, notice::Skipped, notice::Notice, notice::End, notice::Forwarded>;

// Whether the list holds an End.
bool has_end(const std::vector<PlayerEvent>& events);

// True when the file can be played now; the default says yes to every path.
using Availability = std::function<bool(const std::filesystem::path&)>;

class Player {
 public:
  explicit Player(engine::EngineHandle engine);

  void set_availability(Availability available);
  void set_repeat(RepeatMode repeat);
  // Builds (with a fresh seed, the current entry first) or drops the shuffle
  // order; empties the history; then prepare_next.
  void set_shuffle(bool on);
  // Takes a saved play order of queue indexes when shuffle is on and the list
  // names every index exactly once.
  bool restore_shuffle_order(std::span<const std::size_t> indexes);

  std::vector<EntryId> play_order() const;
  std::vector<EntryId> play_order_of(QueueSide side) const;
  // The current entry and where in it (the held position while waiting for it).
  std::optional<std::pair<EntryId, std::chrono::nanoseconds>> position_of(QueueSide side) const;

  void play_entry(EntryId id, bool start);
  // Tells the engine which entry follows the current one.
  void prepare_next();
  // The playable entry after `after` in play order (from the start without
  // one), wrapping under repeat in the main queue.
  std::optional<EntryId> next_playable(std::optional<EntryId> after) const;
  std::optional<std::filesystem::path> upcoming() const;
  void skip_next();
  // More than 3 s in: back to the start of the track; else the entry before.
  void previous();
  bool play_cued();
  void play_if_queued(EntryId id);
  // Loads the entry without starting it, at the position.
  void load_entry_at(EntryId id, std::chrono::nanoseconds position);
  void stop();
  void clear();
  void insert_paths(std::span<const std::filesystem::path> paths, std::optional<EntryId> before, bool play);
  // insert_paths for paths checked beforehand (queue::check_path): of the
  // file system only the availability test is asked here.
  void insert_checked(std::span<const queue::CheckedPath> paths, std::optional<EntryId> before, bool play);
  void remove_entry(EntryId id);
  void move_ids(std::span<const EntryId> ids, std::optional<EntryId> before);
  void move_entry(EntryId id, std::size_t index);

  std::vector<PlayerEvent> handle_event(const engine::EngineEvent& event);

  // Fetched files (the window's remote songs).
  void resume_saved_position(const std::filesystem::path& path);
  std::vector<PlayerEvent> track_failed(const std::filesystem::path& path, const std::string& error);
  std::vector<PlayerEvent> give_up_waiting(const std::filesystem::path& path, const std::string& text);
  std::vector<std::filesystem::path> paths_to_fetch() const;

  // The side queue.
  bool switch_queue(QueueSide side);
  SavedQueue take_queue();
  void set_stash_position(QueueSide side, EntryId id, std::chrono::nanoseconds position);
  // Files opened from outside: stashes the main queue (when it is active),
  // puts the files into a fresh side queue (files to be fetched marked
  // playable; an active side queue just gets new entries), switches shuffle
  // off and plays the first playable entry.
  void open_side_queue(std::span<const std::filesystem::path> paths);

  // Owners push into the queue and the shuffle order directly (then call
  // prepare_next or play_entry) and read them to draw and save.
  Queue& queue() { return queue_; }
  const Queue& queue() const { return queue_; }
  std::optional<order::ShuffleOrder>& shuffle_order() { return shuffle_; }
  const std::optional<order::ShuffleOrder>& shuffle_order() const { return shuffle_; }
  const std::vector<EntryId>& history() const { return history_; }
  RepeatMode repeat() const { return repeat_; }
  QueueSide active() const { return active_; }
  std::optional<SavedQueue>& stash() { return stash_; }
  const std::optional<SavedQueue>& stash() const { return stash_; }
  const std::optional<Requested>& requested() const { return requested_; }
  const std::optional<WaitingEntry>& waiting() const { return waiting_; }
  const std::optional<EntryId>& preloaded() const { return preloaded_; }
  const std::optional<EntryId>& cued() const { return cued_; }
  const engine::EngineHandle& engine() const { return engine_; }

 private:
  std::optional<queue::QueueEntry> current() const;
  std::filesystem::path path_of(EntryId id) const;
  bool is_playable(EntryId id) const;
  std::optional<EntryId> successor() const;
  void forget(EntryId id);  // takes the id out of the shuffle order and the history
  void preload_none();
  // An insertion's parts: the entry appended with its availability mark,
  // then the shuffle order, the preload, the move and the start.
  void add_checked(queue::CheckedPath checked);
  void finish_insert(EntryId first, std::optional<EntryId> now, bool idle, std::optional<EntryId> before, bool play);
  std::vector<PlayerEvent> after_play_failure(EntryId id, bool start, std::vector<PlayerEvent> out);

  Queue queue_;
  engine::EngineHandle engine_;
  std::optional<order::ShuffleOrder> shuffle_;  // present while shuffle is on
  std::vector<EntryId> history_;                // played before, most recent last; only under shuffle
  RepeatMode repeat_ = RepeatMode::Off;         // the main queue only
  std::optional<Requested> requested_;          // Play sent, Started not yet received
  std::optional<EntryId> preloaded_;            // the entry last sent with Preload
  std::optional<WaitingEntry> waiting_;
  std::optional<EntryId> cued_;                 // started by the next play_cued
  std::optional<SavedQueue> stash_;             // the queue that is not active
  QueueSide active_ = QueueSide::Main;
  bool skip_history_ = false;  // the next play_entry does not add the current entry to the history
  Availability available_;
};

}  // namespace tavro_core::player
