#include "gui/app/queue_listing.h"

#include "gui/app/app.h"
#include "gui/app/queue_ops.h"

#include <map>
#include <unordered_map>

namespace tavro::gui {

using tavro_core::player::QueueSide;
using tavro_core::queue::EntryId;

QueueSide shown_side(const App& app) {
  if (!app.player) return QueueSide::Main;
  const QueueSide active = app.player->active();
  if (app.queue_pane.shown_queue != active && app.player->stash()) return app.queue_pane.shown_queue;
  return active;
}

bool saves_main_queue(const App& app) {
  return app.player && app.player->active() == QueueSide::Main && shown_side(app) == QueueSide::Main;
}

const tavro_core::queue::Queue* shown_queue(const App& app) {
  if (!app.player) return nullptr;
  if (shown_side(app) == app.player->active()) return &app.player->queue();
  return &app.player->stash()->queue;
}

namespace {

using Tags = std::map<std::filesystem::path, tavro_core::tags::TrackTags>;

const tavro_core::tags::TrackTags* tags_of(const Tags& tags, const std::filesystem::path& path) {
  const auto it = tags.find(path);
  return it == tags.end() ? nullptr : &it->second;
}

QueueRow make_row(EntryId id, const std::filesystem::path& path, bool playable, const tavro_core::tags::TrackTags* tags) {
  QueueRow row{id, row_label(tags, path), tags ? duration_text(tags->duration) : std::string(), playable};
  if (!playable) row.label += "  (missing)";
  return row;
}

// The entry is the one the row was built from. The path too: a queue made
// afresh in the same place numbers its entries from the start again.
bool same_entry(const QueueListing::Entry& was, const tavro_core::queue::QueueEntry& is) {
  return was.id == is.id && was.playable == is.playable && *was.path == is.path.native();
}

// The queue's entries are those the rows were built from.
bool same_entries(const QueueListing& l, const tavro_core::queue::Queue* q) {
  const std::size_t n = q ? q->entries.size() : 0;
  if (l.entries.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!same_entry(l.entries[i], q->entries[i])) return false;
  }
  return true;
}

// The listing's entries are the queue's first ones: the queue has only
// grown at its end since the rows were built.
bool appended_to(const QueueListing& l, const tavro_core::queue::Queue* q) {
  if (!q || l.entries.size() > q->entries.size()) return false;
  for (std::size_t i = 0; i < l.entries.size(); ++i) {
    if (!same_entry(l.entries[i], q->entries[i])) return false;
  }
  return true;
}

// Counts the entry at row `i` of the queue in the total and shows `shown`
// (the entry of the play order at that row, else the same one) in the row.
void add_row(const App& app, QueueListing& l, std::size_t i, const tavro_core::queue::QueueEntry& queued,
             const tavro_core::queue::QueueEntry& shown) {
  const tavro_core::tags::TrackTags* tags = tags_of(app.tags, queued.path);
  auto& [path, counted] = *l.by_path.try_emplace(queued.path.native()).first;
  l.entries.push_back(QueueListing::Entry{queued.id, queued.playable, &path});
  ++counted.entries;
  counted.secs = tags ? tags->duration.secs : 0;
  counted.nanos = tags ? tags->duration.nanos : 0;
  l.secs += counted.secs;
  l.nanos += counted.nanos;
  if (&shown != &queued) tags = tags_of(app.tags, shown.path);
  l.by_path[shown.path.native()].rows.push_back(static_cast<std::uint32_t>(i));
  l.rows.push_back(make_row(shown.id, shown.path, shown.playable, tags));
}

void set_count(QueueListing& l) { l.count = count_text(l.rows.size(), l.secs + l.nanos / 1000000000u); }

// The rows and the total of the paths whose tags were set.
void mend(App& app, QueueListing& l) {
  for (const auto& path : app.tags_changed) {
    const auto it = l.by_path.find(path.native());
    if (it == l.by_path.end()) continue;
    QueueListing::PathRows& p = it->second;
    const tavro_core::tags::TrackTags* tags = tags_of(app.tags, path);
    l.secs -= p.secs * p.entries;
    l.nanos -= p.nanos * p.entries;
    p.secs = tags ? tags->duration.secs : 0;
    p.nanos = tags ? tags->duration.nanos : 0;
    l.secs += p.secs * p.entries;
    l.nanos += p.nanos * p.entries;
    for (const std::uint32_t r : p.rows) l.rows[r] = make_row(l.rows[r].id, path, l.rows[r].playable, tags);
  }
  set_count(l);
}

}  // namespace

bool refresh_listing(App& app, bool queue_unchanged) {
  QueueListing& l = app.queue_pane.listing;
  const tavro_core::queue::Queue* q = shown_queue(app);
  const QueueSide side = shown_side(app);
  const bool active = app.player && side == app.player->active();
  const bool in_order = active && app.queue_pane.queue_play_order && app.player->shuffle_order().has_value();

  // What the rows are built from, compared with what they were built from:
  // ids and playable marks (a moved, added or skipped entry), the play order
  // and the tags (those noted in tags_changed mend their rows; any other
  // change of their number rebuilds).
  const bool same_view = l.shown == side && l.in_play_order == in_order;
  if (queue_unchanged && same_view && !app.tags_changed.empty()) {
    mend(app, l);
    app.tags_changed.clear();
    l.tag_count = app.tags.size();
    return true;
  }
  std::vector<EntryId> order = in_order ? app.player->play_order() : std::vector<EntryId>{};
  if (same_view && same_entries(l, q) && l.order == order) {
    if (!app.tags_changed.empty()) {
      mend(app, l);
      app.tags_changed.clear();
      l.tag_count = app.tags.size();
      return true;
    }
    if (l.tag_count == app.tags.size()) return false;
  }
  // Entries added at the end in queue order (a long list queued in steps):
  // rows for the new entries only.
  if (same_view && !in_order && (!app.tags_changed.empty() || l.tag_count == app.tags.size()) && appended_to(l, q)) {
    if (!app.tags_changed.empty()) mend(app, l);
    app.tags_changed.clear();
    l.tag_count = app.tags.size();
    const std::size_t n = q->entries.size();
    l.entries.reserve(n);
    l.rows.reserve(n);
    for (std::size_t i = l.entries.size(); i < n; ++i) add_row(app, l, i, q->entries[i], q->entries[i]);
    set_count(l);
    return true;
  }
  app.tags_changed.clear();
  ++l.build;
  l.shown = side;
  l.in_play_order = in_order;
  l.tag_count = app.tags.size();
  l.entries.clear();
  l.order = std::move(order);
  l.rows.clear();
  l.by_path.clear();
  l.secs = 0;
  l.nanos = 0;

  const std::size_t n = q ? q->entries.size() : 0;
  l.entries.reserve(n);
  l.rows.reserve(n);
  l.by_path.reserve(n);
  std::unordered_map<EntryId, std::size_t> index;
  if (in_order) {
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) index.emplace(q->entries[i].id, i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const tavro_core::queue::QueueEntry& queued = q->entries[i];
    const tavro_core::queue::QueueEntry* e = &queued;
    // An id of the order that is not queued shows the entry at its place.
    if (in_order && i < l.order.size()) {
      if (const auto at = index.find(l.order[i]); at != index.end()) e = &q->entries[at->second];
    }
    add_row(app, l, i, queued, *e);
  }
  set_count(l);
  return true;
}

}  // namespace tavro::gui
