/*
 * Caches the shown queue as finished rows, so that drawing the pane needs no tag lookups.
 * shown_side settles which side is on view, shown_queue turns that into a queue pointer, and
 * refresh_listing compares the queue with the keys stored in the listing. Only a difference makes
 * it store new keys, rebuild the rows and the count text, and return true.
 */
#include "gui/queue_listing.h"

#include "gui/app.h"
#include "gui/queue_ops.h"

#include <unordered_map>

namespace tavro::gui {

using tavro_core::player::QueueSide;
using tavro_core::queue::EntryId;

// The side asked for in the pane counts only while a stash exists; without one the result falls
// back to the playing side.
QueueSide shown_side(const App& app) {
  if (!app.player) return QueueSide::Main;
  const QueueSide active = app.player->active();
  if (app.queue_pane.shown_queue != active && app.player->stash()) return app.queue_pane.shown_queue;
  return active;
}

const tavro_core::queue::Queue* shown_queue(const App& app) {
  if (!app.player) return nullptr;
  if (shown_side(app) == app.player->active()) return &app.player->queue();
  // shown_side names a side other than the active one only when the stash exists, so this
  // dereference needs no check of its own.
  return &app.player->stash()->queue;
}

bool refresh_listing(App& app) {
  QueueListing& l = app.queue_pane.listing;
  const tavro_core::queue::Queue* q = shown_queue(app);
  const QueueSide side = shown_side(app);
  const bool active = app.player && side == app.player->active();
  const bool in_order = active && app.queue_pane.queue_play_order && app.player->shuffle_order().has_value();

  // What the rows are built from, compared with what they were built from:
  // ids and playable marks (a moved, added or skipped entry), the play order
  // and the number of tagged files. Every message asks, so the comparison
  // copies nothing.
  const auto same_entries = [&] {
    const std::size_t n = q ? q->entries.size() : 0;
    if (l.entries.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (l.entries[i].first != q->entries[i].id || l.entries[i].second != q->entries[i].playable) return false;
    }
    return true;
  };
  std::vector<EntryId> order = in_order ? app.player->play_order() : std::vector<EntryId>{};
  if (l.shown == side && l.in_play_order == in_order && l.tag_count == app.tags.size() && same_entries() &&
      l.order == order) {
    return false;
  }
  std::vector<std::pair<EntryId, bool>> entries;
  if (q) {
    entries.reserve(q->entries.size());
    for (const auto& e : q->entries) entries.emplace_back(e.id, e.playable);
  }
  l.shown = side;
  l.in_play_order = in_order;
  l.tag_count = app.tags.size();
  l.entries = std::move(entries);
  // The local order is moved from here on; the row loop reads l.order.
  l.order = std::move(order);
  l.rows.clear();

  const std::size_t n = q ? q->entries.size() : 0;
  l.rows.reserve(n);
  std::uint64_t secs = 0;
  std::uint64_t nanos = 0;
  const auto row_of = [&](const tavro_core::queue::QueueEntry& e) {
    // An untagged file still gets a row: its label is made without tags and its duration stays
    // empty.
    const auto it = app.tags.find(e.path);
    const tavro_core::tags::TrackTags* tags = it == app.tags.end() ? nullptr : &it->second;
    QueueRow row{e.id, row_label(tags, e.path), tags ? duration_text(tags->duration) : std::string(), e.playable};
    if (!e.playable) row.label += "  (missing)";
    return row;
  };
  std::unordered_map<EntryId, std::size_t> index;
  // With entries 7, 8, 9 and the order 9, 7, 8, the rows come out as 9, 7, 8, at one lookup per
  // row.
  if (in_order) {
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) index.emplace(q->entries[i].id, i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const tavro_core::queue::QueueEntry* e = &q->entries[i];
    // An id of the order that is not queued shows the entry at its place.
    if (in_order && i < l.order.size()) {
      if (const auto at = index.find(l.order[i]); at != index.end()) e = &q->entries[at->second];
    }
    l.rows.push_back(row_of(*e));
  }
  if (q) {
    for (const auto& e : q->entries) {
      if (const auto it = app.tags.find(e.path); it != app.tags.end()) {
        secs += it->second.duration.secs;
        nanos += it->second.duration.nanos;
      }
    }
  }
  // Fractions are summed before rounding down: three tracks of 1.5 s give 3 s and 1500000000 ns,
  // so 4 s.
  l.count = count_text(n, secs + nanos / 1000000000u);
  return true;
}

}  // namespace tavro::gui
