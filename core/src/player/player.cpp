/*
 * Keeps the queue, its play order and the engine's preload in step. A request to play goes through
 * play_entry, which either sends Play and notes it in requested_, or parks the entry in waiting_
 * when its file is not available. The engine's answers come back through handle_event, which turns
 * them into notices and moves the current entry on. What follows is chosen by successor and
 * next_playable and sent by prepare_next, so a change to the queue, the order or the repeat mode
 * has to be followed by that call.
 */
#include "player/player.h"

#include <algorithm>
#include <utility>

namespace tavro_core::player {

namespace fs = std::filesystem;
namespace command = engine::command;
namespace event = engine::event;

namespace {

// Joins several lambdas into one visitor for std::visit. An exact event type wins over the generic
// auto lambda, which therefore receives only the events without a handler of their own.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

bool has_end(const std::vector<PlayerEvent>& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const PlayerEvent& e) { return std::holds_alternative<notice::End>(e); });
}

Player::Player(engine::EngineHandle engine)
    : engine_(std::move(engine)), available_([](const fs::path&) { return true; }) {}

void Player::set_availability(Availability available) {
  if (available) {
    available_ = std::move(available);
  } else {
    // Calling an empty std::function throws, so an empty argument brings back the test that
    // accepts every path.
    available_ = [](const fs::path&) { return true; };
  }
}

void Player::set_repeat(RepeatMode repeat) {
  repeat_ = repeat;
  // The mode decides the successor: going from Off to One, for instance, replaces the preloaded
  // next entry with the current one.
  prepare_next();
}

void Player::set_shuffle(bool on) {
  history_.clear();
  if (on) {
    order::ShuffleOrder made;
    made.rng = order::new_seed();
    std::vector<EntryId> ids;
    ids.reserve(queue_.entries.size());
    for (const auto& e : queue_.entries) ids.push_back(e.id);
    const auto now = current();
    order::shuffle(made, ids, now ? std::optional<EntryId>(now->id) : std::nullopt);
    shuffle_ = std::move(made);
  } else {
    shuffle_.reset();
  }
  prepare_next();
}

bool Player::restore_shuffle_order(std::span<const std::size_t> indexes) {
  if (!shuffle_) return false;
  const std::size_t n = queue_.entries.size();
  if (indexes.size() != n) return false;
  // With exactly n indexes, each below n and none repeated, the list must be a full permutation.
  // For n = 3, {2, 0, 1} passes and {0, 0, 1} fails at its second 0. The old order is cleared only
  // after the whole check, so a refused list changes nothing.
  std::vector<bool> seen(n, false);
  for (const std::size_t i : indexes) {
    if (i >= n || seen[i]) return false;
    seen[i] = true;
  }
  shuffle_->ids.clear();
  for (const std::size_t i : indexes) shuffle_->ids.push_back(queue_.entries[i].id);
  return true;
}

namespace {

std::vector<EntryId> order_of(const Queue& queue, const std::optional<order::ShuffleOrder>& shuffle) {
  if (shuffle) return shuffle->ids;
  std::vector<EntryId> ids;
  ids.reserve(queue.entries.size());
  for (const auto& e : queue.entries) ids.push_back(e.id);
  return ids;
}

}  // namespace

std::vector<EntryId> Player::play_order() const { return order_of(queue_, shuffle_); }

std::vector<EntryId> Player::play_order_of(QueueSide side) const {
  if (side == active_) return play_order();
  if (!stash_) return {};
  return order_of(stash_->queue, stash_->shuffle);
}

std::optional<std::pair<EntryId, std::chrono::nanoseconds>> Player::position_of(QueueSide side) const {
  if (side != active_) return stash_ ? stash_->position : std::nullopt;
  const auto now = current();
  if (!now) return std::nullopt;
  // While the entry waits for its file, the engine's position does not belong to it, so the held
  // one is given.
  if (waiting_ && waiting_->id == now->id) return std::pair{now->id, waiting_->position};
  return std::pair{now->id, engine_.status().position};
}

std::optional<queue::QueueEntry> Player::current() const { return queue_.current_entry(); }

fs::path Player::path_of(EntryId id) const {
  const auto index = queue_.index_of(id);
  return index ? queue_.entries[*index].path : fs::path();
}

// An id no longer in the queue counts as not playable, so a stale id in the shuffle order or the
// history is passed over.
bool Player::is_playable(EntryId id) const {
  const auto index = queue_.index_of(id);
  return index && queue_.entries[*index].playable;
}

std::optional<EntryId> Player::successor() const {
  const auto now = current();
  if (!now) return std::nullopt;
  // Repeat One applies to the natural end of a track. An unplayable current entry falls through to
  // the normal search, as repeating it would go nowhere.
  if (active_ == QueueSide::Main && repeat_ == RepeatMode::One && now->playable) return now->id;
  return next_playable(now->id);
}

std::optional<EntryId> Player::next_playable(std::optional<EntryId> after) const {
  const bool wrap = repeat_ != RepeatMode::Off && active_ == QueueSide::Main;
  const std::vector<EntryId> ids = play_order();
  std::size_t from = 0;
  bool after_found = true;
  if (after) {
    const auto found = std::find(ids.begin(), ids.end(), *after);
    after_found = found != ids.end();
    // For the order A, B, C and after = B, the scan starts at index 2 and tries C. An id that is
    // not in the order skips this scan, leaving only the wrap.
    from = after_found ? static_cast<std::size_t>(found - ids.begin()) + 1 : ids.size();
  }
  for (std::size_t i = from; i < ids.size(); ++i) {
    if (is_playable(ids[i])) return ids[i];
  }
  if (!wrap || ids.empty()) return std::nullopt;
  // The wrapped scan covers the whole order, `after` included, so a lone playable entry follows
  // itself. Callers that are dropping an entry must check for getting the same id back.
  for (const EntryId id : ids) {
    if (is_playable(id)) return id;
  }
  return std::nullopt;
}

std::optional<fs::path> Player::upcoming() const {
  const auto next = successor();
  if (!next) return std::nullopt;
  return path_of(*next);
}

void Player::preload_none() { engine_.send(command::Preload{std::nullopt}); }

void Player::play_entry(EntryId id, bool start) {
  cued_.reset();
  // The flag holds for one call: previous() sets it so that stepping back does not push the entry
  // being left onto the history, which would make the next step back return to it.
  const bool skip = std::exchange(skip_history_, false);
  if (!skip && shuffle_) {
    if (const auto now = current(); now && now->id != id) history_.push_back(now->id);
  }
  if (queue_.contains(id)) queue_.current = id;
  const fs::path path = path_of(id);
  if (available_(path)) {
    waiting_.reset();
    requested_ = Requested{id, start};
    engine_.send(command::Play{path});
    if (start) engine_.send(command::Resume{});
    // Forgetting the old preload makes prepare_next send a Preload after this Play, even when the
    // candidate is the same as before.
    preloaded_.reset();
    prepare_next();
  } else {
    requested_.reset();
    // Stop goes out below so that the previous song does not sound on while this entry waits;
    // `start` remembers whether it was meant to play.
    waiting_ = WaitingEntry{std::chrono::nanoseconds{0}, id, start};
    preloaded_.reset();
    engine_.send(command::Stop{});
    preload_none();
  }
}

void Player::prepare_next() {
  std::optional<EntryId> candidate;
  if (current()) {
    candidate = successor();
  } else if (preloaded_ && queue_.contains(*preloaded_)) {
    // Without a current entry there is no successor to work out, so the entry already preloaded is
    // kept as long as it is still queued.
    candidate = preloaded_;
  }
  if (!candidate || !available_(path_of(*candidate))) {
    preloaded_.reset();
    preload_none();
    return;
  }
  // Avoids sending the same Preload twice. Code that needs it sent again resets preloaded_ first.
  if (preloaded_ == candidate) return;
  preloaded_ = candidate;
  engine_.send(command::Preload{path_of(*candidate)});
}

void Player::skip_next() {
  const auto now = current();
  // Asks next_playable rather than successor, so a skip leaves the current track even under repeat
  // One. Without a candidate the current track is left alone.
  const auto next = next_playable(now ? std::optional<EntryId>(now->id) : std::nullopt);
  if (next) play_entry(*next, true);
}

void Player::previous() {
  using namespace std::chrono_literals;
  // At exactly 3 s the step back is still taken; only beyond that does the track restart.
  if (engine_.status().position > 3s) {
    engine_.send(command::Seek{0ns});
    return;
  }
  if (shuffle_) {
    // Entries are popped as they are tried, so those that were removed or became unplayable are
    // dropped from the history for good.
    while (!history_.empty()) {
      const EntryId id = history_.back();
      history_.pop_back();
      if (is_playable(id)) {
        skip_history_ = true;
        play_entry(id, true);
        return;
      }
    }
    engine_.send(command::Seek{0ns});
    return;
  }
  if (const auto index = queue_.current_index()) {
    // The decrement happens in the test, which keeps the unsigned index from wrapping: from index
    // 2 it visits 1 and 0, from index 0 nothing.
    for (std::size_t i = *index; i-- > 0;) {
      if (queue_.entries[i].playable) {
        skip_history_ = true;
        play_entry(queue_.entries[i].id, true);
        return;
      }
    }
  }
  engine_.send(command::Seek{0ns});
}

bool Player::play_cued() {
  // The cue is used up even when its entry has left the queue.
  const auto id = std::exchange(cued_, std::nullopt);
  if (!id || !queue_.contains(*id)) return false;
  play_entry(*id, true);
  return true;
}

void Player::play_if_queued(EntryId id) {
  if (queue_.contains(id)) play_entry(id, true);
}

void Player::load_entry_at(EntryId id, std::chrono::nanoseconds position) {
  if (!queue_.contains(id)) return;
  play_entry(id, false);
  // play_entry has just decided between waiting and loading. The position must follow it, because
  // it creates the waiting entry at zero and the Seek has to come after the Play.
  if (waiting_ && waiting_->id == id) {
    waiting_->position = position;  // applied when the file arrives
  } else if (position != std::chrono::nanoseconds{0}) {
    engine_.send(command::Seek{position});
  }
}

void Player::stop() {
  // In the side queue, stopping means going back to the stashed main queue.
  if (active_ == QueueSide::Side && stash_) {
    switch_queue(QueueSide::Main);
    return;
  }
  if (waiting_) waiting_->start = false;
  engine_.send(command::Stop{});
}

void Player::clear() {
  queue_.entries.clear();
  queue_.current.reset();
  if (shuffle_) shuffle_->ids.clear();
  history_.clear();
  // With no request left, a late Started for the old queue gives no notice and a late Error is
  // merely forwarded.
  requested_.reset();
  waiting_.reset();
  preloaded_.reset();
  // Nothing of the old queue may sound again, not even on a bare Resume.
  engine_.send(command::Stop{.forget = true});
  preload_none();
}

void Player::insert_paths(std::span<const fs::path> paths, std::optional<EntryId> before, bool play) {
  std::vector<queue::CheckedPath> checked;
  checked.reserve(paths.size());
  for (const auto& path : paths) checked.push_back(queue::check_path(path));
  insert_checked(checked, before, play);
}

void Player::insert_checked(std::span<const queue::CheckedPath> paths, std::optional<EntryId> before, bool play) {
  const auto now = current();
  // Taken before anything is added: idle means nothing is current, requested or waited for.
  const bool idle = !now && !requested_ && !waiting_;
  const EntryId first = queue_.next_id;
  queue_.entries.reserve(queue_.entries.size() + paths.size());
  for (const auto& path : paths) add_checked(path);
  finish_insert(first, now ? std::optional<EntryId>(now->id) : std::nullopt, idle, before, play);
}

void Player::add_checked(queue::CheckedPath checked) {
  // Asked before the entry is moved into the queue, while its path can still be read.
  const bool available = available_(checked.path);
  queue_.push_checked(std::move(checked));
  // A file to be fetched is expected to arrive, so it is not passed over.
  if (!available) queue_.entries.back().playable = true;
}

void Player::finish_insert(EntryId first, std::optional<EntryId> now, bool idle, std::optional<EntryId> before,
                           bool play) {
  // Ids are handed out in order, so the new entries are those from `first` on.
  std::vector<EntryId> added;
  // If `first` is 5 and next_id is now 8, three entries were added: 5, 6 and 7.
  added.reserve(static_cast<std::size_t>(queue_.next_id - first));
  for (EntryId id = first; id < queue_.next_id; ++id) added.push_back(id);
  if (shuffle_) order::insert_random_all(*shuffle_, added, now);
  if (!idle) prepare_next();
  if (before) {
    queue_.move_ids(added, before);
    prepare_next();
  }
  // `play` takes effect only on an idle player, so adding files never interrupts what is playing
  // or waited for.
  if (play && idle && !added.empty()) play_entry(added.front(), true);
}

void Player::forget(EntryId id) {
  if (shuffle_) std::erase(shuffle_->ids, id);
  std::erase(history_, id);
}

void Player::remove_entry(EntryId id) {
  if (waiting_ && waiting_->id == id) {
    const bool start = waiting_->start;
    // The candidate must be found before the removal, since the search starts from this id's place
    // in the order. The wait's own `start` is handed on to it.
    const auto candidate = next_playable(id);
    waiting_.reset();
    queue_.remove(id);
    forget(id);
    if (candidate && *candidate != id) play_entry(*candidate, start);
    return;
  }
  const auto now = current();
  if (now && now->id == id) {
    const auto candidate = next_playable(id);
    queue_.remove(id);
    forget(id);
    // The song being heard plays on; the engine then moves to the candidate.
    if (candidate && *candidate != id && available_(path_of(*candidate)) && preloaded_ != candidate) {
      // Set by hand because, once the removal leaves no current entry, prepare_next can only keep
      // what preloaded_ names.
      preloaded_ = candidate;
      engine_.send(command::Preload{path_of(*candidate)});
    }
  } else {
    queue_.remove(id);
    forget(id);
  }
  prepare_next();
}

void Player::move_ids(std::span<const EntryId> ids, std::optional<EntryId> before) {
  queue_.move_ids(ids, before);
  prepare_next();
}

void Player::move_entry(EntryId id, std::size_t index) {
  queue_.move_entry(id, index);
  prepare_next();
}

std::vector<PlayerEvent> Player::after_play_failure(EntryId id, bool start, std::vector<PlayerEvent> out) {
  // An entry that was only being loaded fails quietly: nothing else is started in its place and no
  // End is given.
  if (!start) return out;
  if (const auto next = next_playable(id)) {
    play_entry(*next, true);
  } else {
    out.push_back(notice::End{});
  }
  return out;
}

std::vector<PlayerEvent> Player::handle_event(const engine::EngineEvent& engine_event) {
  std::vector<PlayerEvent> out;
  std::visit(
      Overloaded{
          [&](const event::Started& e) {
            if (const auto was = std::exchange(requested_, std::nullopt)) {
              out.push_back(notice::NowPlaying{was->id, e.info});
            }
          },
          [&](const event::Advanced& e) {
            // An event that does not match the noted preload is ignored, since the queue may have
            // changed after the Preload was sent.
            if (!preloaded_ || !queue_.contains(*preloaded_) || path_of(*preloaded_) != e.info.path) return;
            const EntryId next = *preloaded_;
            if (shuffle_) {
              // This change of track does not pass through play_entry, so the history is kept here
              // too. A track repeating itself is not added.
              if (const auto now = current(); now && now->id != next) history_.push_back(now->id);
            }
            queue_.current = next;
            // Under repeat One the next candidate is this same entry; without the reset
            // prepare_next would see no change and the repeat would not be preloaded again.
            preloaded_.reset();
            prepare_next();
            out.push_back(notice::NowPlaying{next, e.info});
          },
          [&](const event::Ended&) {
            // prepare_next does not preload an unavailable file, so the engine runs out although
            // an entry is left. play_entry then makes it the waiting one.
            if (const auto next = successor(); next && !available_(path_of(*next))) {
              play_entry(*next, true);  // waits for the file
              return;
            }
            out.push_back(notice::End{});
          },
          [&](const event::PreloadFailed& e) {
            if (!preloaded_ || !queue_.contains(*preloaded_) || path_of(*preloaded_) != e.path) return;
            // Marked before prepare_next so the search passes over it. Further failures each rule
            // out one more entry, until one loads or none is left.
            queue_.set_playable(*preloaded_, false);
            preloaded_.reset();
            prepare_next();
            out.push_back(notice::Skipped{e.path, e.error});
          },
          [&](const event::Error& e) {
            // Only an error answering a Play of ours is blamed on an entry; others are passed on.
            const auto was = std::exchange(requested_, std::nullopt);
            if (!was) {
              out.push_back(notice::Forwarded{engine_event});
              return;
            }
            // Must come before after_play_failure, or a wrapping search could choose the failed
            // entry again.
            queue_.set_playable(was->id, false);
            out.push_back(notice::Skipped{path_of(was->id), e.text});
            out = after_play_failure(was->id, was->start, std::move(out));
          },
          [&](const auto&) { out.push_back(notice::Forwarded{engine_event}); },
      },
      engine_event);
  // The end of the side queue brings the main queue back; the End notice stays in the returned
  // list.
  if (active_ == QueueSide::Side && has_end(out)) switch_queue(QueueSide::Main);
  return out;
}

}  // namespace tavro_core::player
