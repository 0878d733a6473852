// The two window-only features of the player: entries waiting for files that
// must be fetched first, and the stashed side queue.

#include "player/player.h"

#include <utility>

namespace tavro_core::player {

namespace fs = std::filesystem;
namespace command = engine::command;

void Player::resume_saved_position(const fs::path& path) {
  if (!waiting_ || path_of(waiting_->id) != path) {
    prepare_next();  // the fetched file may be the next one
    return;
  }
  const WaitingEntry was = *std::exchange(waiting_, std::nullopt);
  play_entry(was.id, was.start);
  if (was.position != std::chrono::nanoseconds{0} && requested_ && requested_->id == was.id) {
    engine_.send(command::Seek{was.position});
  }
}

std::vector<PlayerEvent> Player::track_failed(const fs::path& path, const std::string& error) {
  std::vector<PlayerEvent> out;
  if (waiting_ && queue_.contains(waiting_->id) && path_of(waiting_->id) == path) {
    const WaitingEntry was = *std::exchange(waiting_, std::nullopt);
    queue_.set_playable(was.id, false);
    out.push_back(notice::Skipped{path, error});
    out = after_play_failure(was.id, was.start, std::move(out));
  } else if (const auto next = successor(); next && path_of(*next) == path) {
    queue_.set_playable(*next, false);
    out.push_back(notice::Skipped{path, error});
    prepare_next();
  }
  // The owner hands these on like those of handle_event, so an end of the
  // side queue brings the main queue back here as well.
  if (active_ == QueueSide::Side && has_end(out)) switch_queue(QueueSide::Main);
  return out;
}

std::vector<PlayerEvent> Player::give_up_waiting(const fs::path& path, const std::string& text) {
  if (!waiting_ || path_of(waiting_->id) != path) return {};
  cued_ = waiting_->id;
  waiting_.reset();
  return {notice::Notice{text}};
}

std::vector<fs::path> Player::paths_to_fetch() const {
  std::vector<fs::path> out;
  if (waiting_ && queue_.contains(waiting_->id)) out.push_back(path_of(waiting_->id));
  if (const auto next = successor()) {
    const fs::path path = path_of(*next);
    if (!available_(path) && (out.empty() || out.front() != path)) out.push_back(path);
  }
  return out;
}

bool Player::switch_queue(QueueSide side) {
  if (side == active_) return true;
  if (!stash_) return false;
  const auto remembered = position_of(active_);
  std::swap(queue_, stash_->queue);
  std::swap(history_, stash_->history);
  std::swap(shuffle_, stash_->shuffle);
  const auto came_with = std::exchange(stash_->position, remembered);
  active_ = side;
  skip_history_ = false;
  requested_.reset();
  waiting_.reset();
  preloaded_.reset();
  if (came_with && queue_.contains(came_with->first)) {
    load_entry_at(came_with->first, came_with->second);
  } else {
    // No entry to go back to: the other queue's track must not resume.
    engine_.send(command::Stop{.forget = true});
    preload_none();
  }
  return true;
}

SavedQueue Player::take_queue() {
  auto position = position_of(active_);
  SavedQueue saved{std::move(queue_), std::move(history_), std::move(shuffle_), position};
  queue_ = Queue{};
  history_.clear();
  shuffle_.reset();
  // What referred to the taken queue's ids means nothing in the empty one.
  requested_.reset();
  waiting_.reset();
  preloaded_.reset();
  skip_history_ = false;
  return saved;
}

void Player::set_stash_position(QueueSide side, EntryId id, std::chrono::nanoseconds position) {
  if (side == active_ || !stash_ || !stash_->queue.contains(id)) return;
  stash_->queue.current = id;
  stash_->position = std::pair{id, position};
}

void Player::open_side_queue(std::span<const fs::path> paths) {
  if (active_ == QueueSide::Main) {
    stash_ = take_queue();
    active_ = QueueSide::Side;
  } else {
    queue_.entries.clear();
    queue_.current.reset();
  }
  for (const auto& path : paths) {
    const bool available = available_(path);
    const EntryId id = queue_.push_path(path);
    if (!available) queue_.set_playable(id, true);
  }
  shuffle_.reset();
  history_.clear();
  skip_history_ = false;
  requested_.reset();
  waiting_.reset();
  preloaded_.reset();
  if (const auto first = next_playable(std::nullopt)) {
    play_entry(*first, true);
  } else {
    engine_.send(command::Stop{.forget = true});
    preload_none();
  }
}

}  // namespace tavro_core::player
