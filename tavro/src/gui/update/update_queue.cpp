// The queue pane's arms: row presses, releases and drags, the list keys,
// clearing and its undo, the two queues, and the queue's playlist files;
// with the answers of the queue's jobs.

#include "base/text.h"
#include "gui/actions/file_dialog.h"
#include "gui/actions/queue_files.h"
#include "gui/actions/uploads.h"
#include "gui/app/app.h"
#include "gui/app/library_pane.h"
#include "gui/app/paths.h"
#include "gui/app/queue_ops.h"
#include "gui/app/requests.h"
#include "gui/app/update.h"
#include "gui/app/update_areas.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <span>
#include <thread>
#include <utility>

namespace tavro::gui {

namespace fs = std::filesystem;
using tavro_core::player::QueueSide;

namespace {

// A long list of tracks is queued this many at a time, one step a frame:
// appending, its rows and its tag requests cost about 10 us a track on a
// busy machine, and 10,000 at once held the window for a few hundred
// milliseconds.
constexpr std::size_t kQueueStep = 500;
// A list of 10,000 tracks goes in as 20 steps with 19 of these pauses between them, so the waiting
// alone adds about 190 ms.
constexpr auto kQueueStepPause = std::chrono::milliseconds(10);

void clear_selection(QueuePane& pane) {
  pane.selected.clear();
  pane.cursor.reset();
}

// Holds one overload for each queue message, and std::visit picks among them. `pane` must stay
// below `app`, since its initialiser reads it. An arm that empties the queue or shows another one
// also raises `pane.generation`; answers of jobs begun under the old number can then be told apart
// and dropped.
struct QueueArms {
  App& app;
  QueuePane& pane = app.queue_pane;

  // Handles the selection and also prepares a drag, because a press may turn out to be either. The
  // drag carries nothing visible yet: QueueDragMoved decides whether it really starts. While the
  // shown queue is not the active one, a press changes neither the selection nor the drag.
  ArmResult operator()(msg::QueueRowPressed&& m) {
    app.keyboard_focus = KeyboardFocus::Queue;
    pane.drag_ended = false;
    pane.select_on_release.reset();
    if (!queue::shows_active(app)) return {Task(), true};
    const bool shift = (app.modifiers & kModShift) != 0;
    const bool ctrl = (app.modifiers & kModControl) != 0;
    // A plain press on one of several selected rows must not narrow the selection yet, or the
    // group could not be dragged. With A, B and C selected, pressing B keeps all three for the
    // drag; a release without a drag then selects B alone.
    if (!shift && !ctrl && pane.selected.contains(m.id) && pane.selected.size() >= 2) {
      pane.select_on_release = m.id;
    } else {
      const auto order = queue::display_order(app);
      selection::click(pane, m.id, ctrl, shift, order);
    }
    std::vector<EntryId> ids;
    // The ids are gathered in queue order, whatever order the rows were selected in. A row that
    // the click has just left unselected, as Ctrl can do, is dragged by itself.
    if (pane.selected.contains(m.id)) {
      for (const auto& e : app.player->queue().entries) {
        if (pane.selected.contains(e.id)) ids.push_back(e.id);
      }
    } else {
      ids.push_back(m.id);
    }
    RowDrag drag;
    drag.target = m.id;
    drag.source = std::move(ids);
    app.drag.rows = std::move(drag);
    return {};
  }
  // The row's release and the drag's release may come in either order. If the drag's came first,
  // `app.drag.rows` is already empty and `drag_ended` tells of it; otherwise `moving` is still
  // set. Both are checked so that a finished drag does not narrow the selection.
  ArmResult operator()(msg::QueueRowReleased&& m) {
    const bool started = app.drag.rows && app.drag.rows->moving;
    if (!pane.drag_ended && !started && pane.select_on_release == m.id) selection::select_only(pane, m.id);
    pane.select_on_release.reset();
    return {};
  }
  ArmResult operator()(msg::QueueRowActivated&& m) {
    selection::select_only(pane, m.id);
    if (app.player) app.player->play_if_queued(m.id);
    return {};
  }
  // The first move only records where the pointer is; later ones measure the straight distance
  // from that point, not from the previous move. A shift of 3 and 5 is about 5.8 and still counts
  // as a click, while 4 and 5 is about 6.4 and starts the drag. Once moving, it stays so even if
  // the pointer returns.
  ArmResult operator()(msg::QueueDragMoved&& m) {
    if (!app.drag.rows) return {};
    RowDrag& drag = *app.drag.rows;
    if (!drag.start) {
      drag.start = m.position;
    } else if (!drag.moving && std::hypot(m.position.x - drag.start->x, m.position.y - drag.start->y) > 6.0f) {
      drag.moving = true;
      // Counted once, when the drag starts. Rows of the queue already have their ids in the drag,
      // but a drag from the library holds only the item, so its tracks are looked up here and
      // again at the drop.
      if (const auto* ids = std::get_if<std::vector<EntryId>>(&drag.source)) {
        drag.count = ids->size();
      } else {
        drag.count = library_pane::selected_tracks(app, std::get<LibraryItem>(drag.source)).size();
      }
    }
    return {};
  }
  ArmResult operator()(msg::QueueDragReleased&&) {
    // Taking the drag out first ends it on every path below, including a press that never moved
    // and a drop outside the queue.
    std::optional<RowDrag> drag = std::exchange(app.drag.rows, std::nullopt);
    if (!drag || !drag->moving) return {};
    pane.drag_ended = true;
    if (!drag->over_queue || !queue::shows_active(app)) return {};
    if (const auto* ids = std::get_if<std::vector<EntryId>>(&drag->source)) {
      app.player->move_ids(*ids, drag->target);
    } else {
      const auto tracks = library_pane::selected_tracks(app, std::get<LibraryItem>(drag->source));
      // Tracks from the library become new entries and need their tags requested; rows moved
      // within the queue do not.
      app.player->insert_paths(tracks, drag->target, true);
      request_queue_tags(app);
    }
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::QueueHover&& m) {
    if (!app.drag.rows) return {};
    app.drag.rows->over_queue = m.inside;
    // Leaving the queue also forgets the row, so a later return to an empty part of the list does
    // not drop at a stale target.
    if (!m.inside) app.drag.rows->target.reset();
    return {};
  }
  ArmResult operator()(msg::QueueRowHovered&& m) {
    if (app.drag.rows) app.drag.rows->target = m.id;
    return {};
  }
  ArmResult operator()(msg::QueueRowLeft&& m) {
    // Cleared only if this row is still the target. When the pointer goes from A to B and B's
    // hover arrives before A's leave, B must remain the target.
    if (app.drag.rows && app.drag.rows->target == m.id) app.drag.rows->target.reset();
    return {};
  }
  // Takes the undo copy before the player forgets its entries. An already empty queue makes no
  // copy, so clearing twice in a row still lets the first clear be undone. The raised generation
  // stops a long list that is still being added in steps.
  ArmResult operator()(msg::ClearQueue&&) {
    if (!app.player) return {};
    if (!app.player->queue().entries.empty()) {
      ClearedQueue kept{queue::track_refs(app), pane.queue_name, pane.queue_playlist, std::nullopt, {}};
      if (const auto at = app.player->position_of(app.player->active())) {
        // Kept as an index, not as an id: the undo adds the tracks again and reads the id from the
        // new entries. If the third track was current, 2 is stored and `entries[2].id` is loaded
        // later.
        kept.current = app.player->queue().index_of(at->first);
        kept.position = at->second;
      }
      pane.cleared = std::move(kept);
    }
    app.player->clear();
    pane.queue_name.reset();
    pane.queue_playlist.reset();
    clear_selection(pane);
    ++pane.generation;
    app.now_playing.reset();
    app.now_playing_picture.reset();
    app.now_playing_texture.reset();
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::ListKey&& m) {
    // Kinds 0 to 3 move the cursor and may hand back a task; the higher ones act on the list and
    // return none.
    if (m.kind <= 3) return {queue::move_list_cursor(app, m.kind, m.amount)};
    queue::list_action(app, m.kind, m.amount);
    return {};
  }
  ArmResult operator()(msg::OpenPlaylistFile&&) {
    DialogRequest request = open_file_dialog(app, "Open playlist");
    request.add_filter("Playlists", {"m3u8", "m3u", "pls"});
    return {show_dialog(std::move(request), DialogKind::PickFile,
                        [](std::vector<fs::path> picked) -> std::optional<Message> {
                          // An empty pick sends no message, so the queue stays as it was.
                          if (picked.empty()) return std::nullopt;
                          return Message(msg::PlaylistFileOpened{std::move(picked.front())});
                        })};
  }
  ArmResult operator()(msg::PlaylistFileOpened&& m) {
    if (!m.path) return {};
    return {read_playlist_job(app, std::move(*m.path))};
  }
  ArmResult operator()(msg::SaveQueueFile&&) {
    DialogRequest request = open_file_dialog(app, "Save queue as playlist");
    request.add_filter("M3U8 playlist", {"m3u8"}).set_suggested_name("Tavro queue.m3u8");
    return {show_dialog(std::move(request), DialogKind::Save,
                        [](std::vector<fs::path> picked) -> std::optional<Message> {
                          if (picked.empty()) return std::nullopt;
                          return Message(msg::QueueFileChosen{std::move(picked.front())});
                        })};
  }
  ArmResult operator()(msg::QueueFileChosen&& m) {
    if (!m.path || !app.player) return {};
    return {write_queue_file_job(app, std::move(*m.path))};
  }
  ArmResult operator()(msg::SelectAll&&) {
    // With the keyboard in the shown library list, Ctrl+A is the library
    // pane's (its select_all); the queue keeps its selection.
    if (app.keyboard_focus == KeyboardFocus::Library && app.side_tab == SideTab::Library) {
      library_pane::select_all(app.library_pane);
      return {};
    }
    if (queue::shows_active(app)) selection::select_all(pane, queue::display_order(app));
    return {};
  }
  // Works only into an empty queue, so restored tracks never mix with ones added since the clear.
  // The copy is taken out as it is used, which makes each clear undoable once.
  ArmResult operator()(msg::UndoClear&&) {
    if (!app.player || !app.player->queue().entries.empty() || !pane.cleared) return {};
    ClearedQueue kept = std::move(*std::exchange(pane.cleared, std::nullopt));
    queue::extend_at(app, kept.tracks, false);
    // The entry comes back loaded where it stood, not sounding.
    const auto& entries = app.player->queue().entries;
    // The index is checked against the entries that now exist, in case fewer came back than were
    // cleared.
    if (kept.current && *kept.current < entries.size()) {
      app.player->load_entry_at(entries[*kept.current].id, kept.position);
    }
    pane.queue_name = std::move(kept.queue_name);
    pane.queue_playlist = kept.queue_playlist;
    clear_selection(pane);
    request_queue_tags(app);
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::QueueListScrolled&& m) {
    pane.scroll_y = m.report.offset;
    pane.viewport_height = m.report.visible;
    return {};
  }
  ArmResult operator()(msg::ToggleQueueOrder&&) {
    pane.queue_play_order = !pane.queue_play_order;
    pane.scroll_y = 0.0f;
    save_session(app);
    return {queue::scroll_to_current(app, true)};
  }
  ArmResult operator()(msg::QueueHeaderClicked&& m) {
    pane.shown_queue = m.which == 1 ? QueueSide::Side : QueueSide::Main;
    clear_selection(pane);
    pane.scroll_y = 0.0f;
    // The steps of a long list check this number, so one begun for the queue shown before stops
    // here and does not go on into another.
    ++pane.generation;
    return {queue::scroll_to_current(app, true)};
  }
  // Makes the row's queue the active one and plays the row. Nothing in the pane changes if the
  // player refuses the switch.
  ArmResult operator()(msg::PlayQueueRowNow&& m) {
    if (!app.player) return {};
    const QueueSide side = m.which == 1 ? QueueSide::Side : QueueSide::Main;
    // Read before the switch, to learn whether the row is the entry where that queue already
    // stands. If so the engine is resumed, and the entry is not started afresh.
    const auto at = app.player->position_of(side);
    const bool same = at && at->first == m.id;
    if (!app.player->switch_queue(side)) return {};
    pane.shown_queue = side;
    ++pane.generation;
    selection::select_only(pane, m.id);
    if (same) app.player->engine().resume();
    else app.player->play_if_queued(m.id);
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::ShowQueueNow&&) { return {queue::scroll_to_current(app, true)}; }
};

// Takes the answers of the queue's jobs. Results come through pointers that may be empty, and such
// an answer is ignored.
struct WorkArms {
  App& app;

  // Adds one step of a checked list and, while some is left, sends itself the same list with a
  // higher `from`. Uploads and opened files branch off first and skip the generation check. Naming
  // the queue and starting playback belong to the first step alone; the session is saved after the
  // last one.
  ArmResult operator()(msg::QueuePathsReady&& m) {
    if (!m.paths) return {};
    const QueuePaths& got = *m.paths;
    QueuePane& pane = app.queue_pane;
    switch (got.source) {
      case QueuePaths::Source::Upload:
        start_upload(app, got.tracks);
        return {};
      case QueuePaths::Source::Opened:
        return opened(got);
      case QueuePaths::Source::Dropped:
      case QueuePaths::Source::Played:
      case QueuePaths::Source::Playlist:
        break;
    }
    // Tested ahead of the generation, so the user learns of the error even when the queue has
    // changed meanwhile.
    if (got.error) {
      app.status_text = *got.error;
      return {};
    }
    // Meant for a queue that has gone (cleared, replaced, another shown):
    // also the rest of one being queued in steps.
    if (got.generation != pane.generation || !queue::shows_active(app)) return {};
    const bool first = m.from == 0;
    if (first) name_queue_after_playlist(app, got.given);
    // The old size is also the index of the first entry added in this step; playback and the tag
    // requests below start from it.
    const std::size_t before = app.player ? app.player->queue().entries.size() : 0;
    // Both ends are clamped to the list, which keeps the span valid. For 1,200 tracks the steps
    // are 0 to 500, 500 to 1,000 and 1,000 to 1,200; an empty list gives an empty span.
    const std::size_t from = std::min(m.from, got.checked.size());
    const std::size_t end = from + std::min(got.checked.size() - from, kQueueStep);
    queue::extend_checked(app, std::span(got.checked).subspan(from, end - from),
                          got.source == QueuePaths::Source::Dropped);
    if (first && got.source == QueuePaths::Source::Played) {
      const auto& now = app.player->queue().entries;
      // If nothing was appended, `now[before]` would lie past the end.
      if (now.size() > before) app.player->play_if_queued(now[before].id);
    }
    request_tags_from(app, before);
    if (first && !got.checked.empty()) dialog::drop_no_dialog_status(app.status_text);
    if (end < got.checked.size()) return {next_step(m.paths, end)};
    save_session(app);
    if (got.skipped > 0) {
      app.status_text = "Added " + std::to_string(got.checked.size()) + " tracks; skipped " +
                        std::to_string(got.skipped) + " network stream(s)";
    }
    return {};
  }
  // The rest of a long list after a pause, so that the window draws between
  // the steps (an answer already waiting would be taken in the same drain).
  static Task next_step(std::shared_ptr<const QueuePaths> paths, std::size_t from) {
    return Task(Job{"Adding files", [paths = std::move(paths), from]() -> std::optional<Message> {
                      std::this_thread::sleep_for(kQueueStepPause);
                      return Message(msg::QueuePathsReady{paths, from});
                    }});
  }
  // Opened files need no generation check, since this arm itself turns the pane to the side queue
  // and raises the number. The selection is dropped because it belonged to the list shown before.
  ArmResult opened(const QueuePaths& got) {
    if (got.tracks.empty() || !app.player) {
      app.status_text = "Nothing playable in what was opened";
      return {};
    }
    queue::append_opened(app, got.tracks);
    dialog::drop_no_dialog_status(app.status_text);
    QueuePane& pane = app.queue_pane;
    pane.shown_queue = QueueSide::Side;
    clear_selection(pane);
    pane.scroll_y = 0.0f;
    ++pane.generation;
    request_queue_tags(app);
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::CoverWritten&& m) { return {cover_written(app, std::move(m))}; }
  ArmResult operator()(msg::QueueFileSaved&& m) {
    if (!m.result) return {};
    const QueueFileWritten& w = *m.result;
    if (w.error) {
      app.status_text = *w.error;
      return {};
    }
    // The file is written whatever became of the queue; only the name it
    // gives belongs to the queue that was written.
    if (w.generation == app.queue_pane.generation) {
      app.queue_pane.queue_name = path_stem_text(w.path);
      save_session(app);
    }
    app.status_text = "Saved " + std::to_string(w.count) + " tracks to " +
                      app.queue_pane.queue_name.value_or(std::string("playlist"));
    return {};
  }
};

}  // namespace

// The message is passed on as an rvalue, which lets the arms move paths and names out of it.
ArmResult update_queue(App& app, QueueMsg&& message) { return std::visit(QueueArms{app}, std::move(message)); }

ArmResult update_queue_work(App& app, QueueWorkMsg&& message) {
  return std::visit(WorkArms{app}, std::move(message));
}

}  // namespace tavro::gui
