/*
 * Carries out what the user does in the queue pane: clicks, list keys, appends, radio queues and
 * the texts shown there. Most functions check for a player first and do nothing without one. The
 * pane holds entry ids, not row numbers, so rows are looked up in display_order each time, while
 * deleting and moving work in queue order. Appends go through the player's insertion and then
 * start_after_append, which decides whether playback begins. The key handlers and scrolling act
 * only while the pane shows the player's active queue.
 */
#include "gui/app/queue_ops.h"

#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/paths.h"
#include "gui/app/requests.h"
#include "gui/app/update.h"
#include "gui/runtime/task.h"
#include "gui/runtime/vlist.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace tavro::gui {

namespace fs = std::filesystem;
using tavro_core::player::Player;
using tavro_core::player::QueueSide;

namespace {

// Page size and scroll offsets are computed from this (row 10 starts at 260), so they are right
// only while the list draws its rows at this height.
constexpr float kRowHeight = 26.0f;

std::optional<std::size_t> position_in(std::span<const EntryId> order, EntryId id) {
  const auto it = std::find(order.begin(), order.end(), id);
  if (it == order.end()) return std::nullopt;
  return static_cast<std::size_t>(it - order.begin());
}

// The active queue's current entry, when it is among its entries.
std::optional<EntryId> current_id(const Player& player) {
  const auto& q = player.queue();
  if (q.current && q.contains(*q.current)) return q.current;
  return std::nullopt;
}

}  // namespace

namespace selection {

void select_only(QueuePane& pane, EntryId id) {
  pane.selected = {id};
  pane.cursor = id;
}

void click(QueuePane& pane, EntryId id, bool ctrl, bool shift, std::span<const EntryId> order) {
  // Without a cursor, or when either row is not in the order, Shift is ignored and the click falls
  // through to the rules below.
  if (shift && pane.cursor) {
    const auto from = position_in(order, *pane.cursor);
    const auto to = position_in(order, id);
    if (from && to) {
      if (!ctrl) pane.selected.clear();
      // Both ends are included, in either direction. The cursor stays put as the anchor: with it
      // on row 5, Shift-clicking row 2 selects 2 to 5, and then row 7 selects 5 to 7.
      for (std::size_t i = std::min(*from, *to); i <= std::max(*from, *to); ++i) pane.selected.insert(order[i]);
      return;
    }
  }
  if (ctrl) {
    // erase returns 0 when the row was not selected, and then it is added. The cursor moves to the
    // row even when the click deselects it.
    if (!pane.selected.erase(id)) pane.selected.insert(id);
    pane.cursor = id;
    return;
  }
  select_only(pane, id);
}

void select_all(QueuePane& pane, std::span<const EntryId> order) {
  pane.selected = std::set<EntryId>(order.begin(), order.end());
  if (pane.cursor && position_in(order, *pane.cursor)) return;
  if (order.empty()) pane.cursor.reset();
  else pane.cursor = order.front();
}

}  // namespace selection

namespace queue {

// A true result also means there is a player, so callers dereference app.player after this check
// alone.
bool shows_active(const App& app) { return app.player && app.queue_pane.shown_queue == app.player->active(); }

std::vector<EntryId> display_order(const App& app) {
  if (!app.player) return {};
  const Player& player = *app.player;
  if (app.queue_pane.queue_play_order && player.shuffle_order()) return player.play_order();
  std::vector<EntryId> ids;
  ids.reserve(player.queue().entries.size());
  for (const auto& e : player.queue().entries) ids.push_back(e.id);
  return ids;
}

namespace {

// After the player's own insertion (which checks availability, marks files
// still to be fetched playable and places each new id after the current one
// in the shuffle order): the window's rule for starting.
void start_after_append(Player& player, bool start) {
  // The start flag matters only to an idle player. With a current entry, or a start already
  // requested or awaited, the append may change what follows, so only the next entry is prepared
  // again.
  if (current_id(player)) {
    player.prepare_next();
  } else if (!player.requested() && !player.waiting()) {
    if (!start) return;
    if (const auto first = player.next_playable(std::nullopt)) player.play_entry(*first, true);
  } else {
    player.prepare_next();
  }
}

}  // namespace

void extend_at(App& app, std::span<const fs::path> tracks, bool start) {
  if (!app.player) return;
  app.player->insert_paths(tracks, std::nullopt, false);
  start_after_append(*app.player, start);
}

void extend_checked(App& app, std::span<const tavro_core::queue::CheckedPath> tracks, bool start) {
  if (!app.player) return;
  app.player->insert_checked(tracks, std::nullopt, false);
  start_after_append(*app.player, start);
}

void insert_one(App& app, const fs::path& track) { extend_at(app, std::span(&track, 1), false); }

std::vector<fs::path> opened_paths(std::span<const fs::path> paths) {
  std::vector<fs::path> out;
  for (const auto& given : paths) {
    auto expanded = tavro_core::queue::expand_path(given);
    out.insert(out.end(), std::make_move_iterator(expanded.begin()), std::make_move_iterator(expanded.end()));
  }
  return out;
}

void append_opened(App& app, std::span<const fs::path> tracks) {
  if (app.player) app.player->open_side_queue(tracks);
}

std::vector<fs::path> track_refs(const App& app) {
  std::vector<fs::path> out;
  if (!app.player) return out;
  out.reserve(app.player->queue().entries.size());
  for (const auto& e : app.player->queue().entries) out.push_back(e.path);
  return out;
}

std::vector<tavro_core::playlist::PlaylistItem> entries_for_playlist(
    std::span<const tavro_core::queue::QueueEntry> entries,
    const std::map<fs::path, tavro_core::tags::TrackTags>& tags) {
  std::vector<tavro_core::playlist::PlaylistItem> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    tavro_core::playlist::PlaylistItem item{e.path, std::nullopt, std::nullopt};
    if (const auto it = tags.find(e.path); it != tags.end()) {
      const auto& t = it->second;
      // An artist without a title gives no label, and an entry without tags keeps just its path.
      if (t.title) item.label = t.artist ? *t.artist + " - " + *t.title : *t.title;
      if (!t.duration.is_zero()) {
        // Anything below a millisecond is cut off: 215 s and 678900000 ns become 215678 ms. A zero
        // duration leaves the field unset.
        item.duration = std::chrono::milliseconds(t.duration.secs * 1000 + t.duration.nanos / 1000000);
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Finds the new row in display order, makes it the whole selection, then scrolls by the least
// amount that shows it fully. No task is returned when the row is already in view.
Task move_list_cursor(App& app, std::uint64_t kind, std::int64_t step) {
  if (!shows_active(app) || kind > 3) return {};
  QueuePane& pane = app.queue_pane;
  const std::vector<EntryId> order = display_order(app);
  if (order.empty()) return {};
  std::optional<std::size_t> cursor = pane.cursor ? position_in(order, *pane.cursor) : std::nullopt;
  std::optional<std::size_t> row;
  // The first line key without a usable cursor ignores the step and lands on the current entry.
  // Failing that it takes the queue's front entry, which may sit further down when play order is
  // shown.
  if (kind == 0 && !cursor) {
    const auto now = current_id(*app.player);
    row = now ? position_in(order, *now) : std::nullopt;
    if (!row) row = position_in(order, app.player->queue().entries.front().id);
  } else {
    // A page is one row less than fits, so a row of context remains, and at least one row: a
    // height of 260 gives 9, a height of 40 gives 1.
    const float rows = std::floor(std::max(pane.viewport_height, 0.0f) / kRowHeight) - 1.0f;
    const std::size_t page = rows < 1.0f ? 1 : static_cast<std::size_t>(rows);
    using Kind = vlist::Movement::Kind;
    const Kind k = kind == 0 ? Kind::Lines : kind == 1 ? Kind::Pages : kind == 2 ? Kind::First : Kind::Last;
    // Every queue row takes the cursor (vector<bool> gives no span).
    std::unique_ptr<bool[]> flags(new bool[order.size()]);
    std::fill_n(flags.get(), order.size(), true);
    row = vlist::move_cursor(std::span<const bool>(flags.get(), order.size()), cursor, vlist::Movement{k, step, page});
  }
  if (!row) return {};
  selection::select_only(pane, order[*row]);
  const float y = static_cast<float>(*row) * kRowHeight;
  float offset = pane.scroll_y;
  // A row above the view goes to its top edge, one below to its bottom edge. With a height of 260
  // and scroll 0, row 12 spans 312 to 338, so the offset becomes 78.
  if (y < pane.scroll_y) offset = y;
  else if (y + kRowHeight <= pane.scroll_y + pane.viewport_height) return {};
  else offset = std::max(y + kRowHeight - pane.viewport_height, 0.0f);
  // Stored at once, so the next key press measures from the new offset.
  pane.scroll_y = offset;
  return Task(ScrollTo{"queue-list", offset});
}

void list_action(App& app, std::uint64_t kind, std::int64_t step) {
  if (!shows_active(app) || kind < 4) return;
  QueuePane& pane = app.queue_pane;
  Player& player = *app.player;
  const auto& entries = player.queue().entries;
  // Every index_of below is dereferenced unchecked, which relies on this test and on the ids
  // coming from the entries themselves.
  if (!pane.cursor || !player.queue().contains(*pane.cursor)) return;
  const EntryId cursor = *pane.cursor;
  if (kind == 4) {
    player.play_entry(cursor, true);
    return;
  }
  if (kind == 5) {
    std::vector<EntryId> gone;
    std::optional<EntryId> next;
    // The row to select afterwards is chosen before anything is removed, because the indexes refer
    // to the list as it stands. The first kept row after the cursor wins, else the nearest one
    // before it: with A B C D, cursor on B and B C selected, D is next; if D goes too, A is.
    const std::size_t at = *player.queue().index_of(cursor);
    for (const auto& e : entries) {
      if (e.id == cursor || pane.selected.contains(e.id)) gone.push_back(e.id);
    }
    const auto kept = [&](std::size_t i) {
      return std::find(gone.begin(), gone.end(), entries[i].id) == gone.end();
    };
    for (std::size_t i = at; i < entries.size() && !next; ++i) {
      if (kept(i)) next = entries[i].id;
    }
    // The test runs before the decrement, so the unsigned index stops after row 0 without
    // wrapping.
    for (std::size_t i = at; i-- > 0 && !next;) {
      if (kept(i)) next = entries[i].id;
    }
    for (const EntryId id : gone) player.remove_entry(id);
    if (next) {
      selection::select_only(pane, *next);
    } else {
      pane.selected.clear();
      pane.cursor.reset();
    }
    save_session(app);
    return;
  }
  // Collected in queue order, so the front and back are the outermost selected rows whatever order
  // they were clicked in.
  std::vector<EntryId> chosen;
  for (const auto& e : entries) {
    if (pane.selected.contains(e.id)) chosen.push_back(e.id);
  }
  if (chosen.size() >= 2) {
    const std::size_t first = *player.queue().index_of(chosen.front());
    const std::size_t last = *player.queue().index_of(chosen.back());
    if (step < 0) {
      if (first == 0) return;
      player.move_ids(chosen, entries[first - 1].id);
    } else {
      if (last + 1 >= entries.size()) return;
      // The id names the row the block goes in front of, and nullopt means the end. Moving B C
      // down in A B C D E targets E, giving A D B C E.
      if (last + 2 < entries.size()) player.move_ids(chosen, entries[last + 2].id);
      else player.move_ids(chosen, std::nullopt);
    }
  } else {
    // Signed arithmetic lets row 0 minus 1 clamp to 0. The cursor is in the queue, so there is at
    // least one entry and the clamp range is valid.
    const auto index = static_cast<std::int64_t>(*player.queue().index_of(cursor));
    const auto last = static_cast<std::int64_t>(entries.size()) - 1;
    player.move_entry(cursor, static_cast<std::size_t>(std::clamp<std::int64_t>(index + (step < 0 ? -1 : 1), 0, last)));
  }
  save_session(app);
}

Task scroll_to_current(const App& app, bool force) {
  if (!shows_active(app)) return {};
  const auto now = current_id(*app.player);
  if (!now) return {};
  const std::vector<EntryId> order = display_order(app);
  const auto index = position_in(order, *now);
  if (!index) return {};
  const QueuePane& pane = app.queue_pane;
  const float y = static_cast<float>(*index) * kRowHeight;
  if (!force && pane.scroll_y <= y && y + kRowHeight <= pane.scroll_y + pane.viewport_height) return {};
  // With a view height of 300, row 20 starts at 520 and the offset is 420. Rows near the top clamp
  // to 0.
  return Task(ScrollTo{"queue-list", std::max(y - pane.viewport_height / 3.0f, 0.0f)});
}

}  // namespace queue

namespace radio {

// When the seed is already the current song, its entry is kept and all others are replaced around
// it, so it is not started anew. Otherwise the queue is rebuilt with the seed first and started.
void start_queue(App& app, const fs::path& seed, std::span<const fs::path> songs) {
  if (!app.player) return;
  Player& player = *app.player;
  QueuePane& pane = app.queue_pane;
  app.status_text.reset();
  std::optional<fs::path> playing;
  if (const auto now = current_id(player)) playing = player.queue().entry(*now)->path;
  player.set_shuffle(false);
  if (playing && path_eq(*playing, seed)) {
    const EntryId keep = *current_id(player);
    // Ids are gathered first because remove_entry changes the list being walked.
    std::vector<EntryId> others;
    for (const auto& e : player.queue().entries) {
      if (e.id != keep) others.push_back(e.id);
    }
    for (const EntryId id : others) player.remove_entry(id);
    queue::extend_at(app, songs, false);
  } else {
    if (!player.queue().entries.empty()) {
      // Must be filled before clear() and before the name and playlist are overwritten below. An
      // empty queue leaves an earlier saved one in place.
      pane.cleared = ClearedQueue{queue::track_refs(app), pane.queue_name, pane.queue_playlist, std::nullopt, {}};
    }
    player.clear();
    std::vector<fs::path> all;
    all.reserve(songs.size() + 1);
    all.push_back(seed);
    all.insert(all.end(), songs.begin(), songs.end());
    queue::extend_at(app, all, true);
  }
  // The selection and cursor may hold ids of entries that were just removed.
  pane.selected.clear();
  pane.cursor.reset();
  pane.queue_name = "Radio \xC2\xB7 " + path_title(app, seed);
  pane.queue_playlist.reset();
  app.radio_seed = seed;
  pane.shown_queue = QueueSide::Main;
  pane.scroll_y = 0.0f;
  ++pane.generation;
  request_queue_tags(app);
  save_session(app);
}

}  // namespace radio

// Hours appear only from 3600 seconds on: 3599 gives 59:59 and 3725 gives 1:02:05.
std::string total_time_text(std::uint64_t t) {
  char text[48];
  if (t >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(t / 3600),
                  static_cast<unsigned long long>((t / 60) % 60), static_cast<unsigned long long>(t % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(t / 60),
                  static_cast<unsigned long long>(t % 60));
  }
  return text;
}

std::string count_text(std::size_t tracks, std::uint64_t seconds) {
  return std::to_string(tracks) + " track" + (tracks == 1 ? "" : "s") + " \xC2\xB7 " + total_time_text(seconds);
}

std::string drag_feedback_text(bool from_queue, std::size_t songs, bool over_queue, bool has_target) {
  const std::string head =
      std::string(from_queue ? "Move " : "Add ") + std::to_string(songs) + " song" + (songs == 1 ? "" : "s");
  if (!over_queue) return head + ": release over the queue";
  if (has_target) return head + " above the marked row";
  return head + " at the end";
}

std::string row_label(const tavro_core::tags::TrackTags* tags, const fs::path& path) {
  if (tags && tags->title) return tags->artist ? *tags->artist + " - " + *tags->title : *tags->title;
  return tavro_core::text::lossy_utf8(path.filename().string());
}

// Minutes are not carried into hours, unlike total_time_text: 3725 seconds gives 62:05. Fractions
// are dropped, so half a second reads 0:00.
std::string duration_text(const tavro_core::tags::TagDuration& duration) {
  if (duration.is_zero()) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(duration.secs / 60),
                static_cast<unsigned long long>(duration.secs % 60));
  return text;
}

}  // namespace tavro::gui
