// The library pane's arms: views, search, rows, stars, playing what is
// selected, the library worker's answers and tavro-meta's tags and pictures.

#include "cache/song_cache.h"
#include "gui/actions/covers.h"
#include "gui/app/app.h"
#include "gui/app/library_pane.h"
#include "gui/app/paths.h"
#include "gui/app/queue_ops.h"
#include "gui/app/requests.h"
#include "gui/app/update.h"
#include "gui/app/update_areas.h"
#include "gui/workers/library.h"
#include "gui/workers/meta.h"
#include "library/users/favorites.h"

#include <cstdio>
#include <variant>

namespace tavro::gui {

namespace {

namespace db = tavro_core::library;

// The id must match the one library_key uses for its own scrolling.
Task scroll_list(float y) { return Task(ScrollTo{"library-list", y}); }

// Rewrites the favourites files off the window thread with a connection of
// its own. Stars toggled while it runs ask it for one more pass, so a burst
// of stars gives one write after the first.
Task favorites_backup(App& app) {
  if (!app.library_pane.db_folder) return {};
  auto state = app.library_pane.backup;
  // Set before running is looked at, so a job already at work is sure to see the request. The
  // order matters: asked the other way round, the job could end in between and the star would miss
  // the backup.
  state->again = true;
  if (state->running.exchange(true)) return {};
  const std::filesystem::path folder = *app.library_pane.db_folder;
  // The job holds the shared state and a copy of the folder and does not touch the App, which
  // belongs to the window thread.
  return Task(Job{"favorites backup", [state, folder]() -> std::optional<Message> {
                    std::optional<std::string> failure;
                    for (;;) {
                      // The request is cleared before the database is read. A star that comes
                      // during the write sets it again and gets another pass, so several stars in
                      // that time cost one more write.
                      while (state->again.exchange(false)) {
                        auto opened = db::open_db(folder / "library.db");
                        if (!opened) {
                          failure = "Favorites: " + db::to_string(opened.error());
                          // A failed open is not retried by itself: the loop goes round again only
                          // if another star has asked meanwhile.
                          continue;
                        }
                        auto written = tavro_core::favorites::write_backup(folder, opened->db, db::UserId::LOCAL);
                        // Only the last pass counts, so a success after a failure clears the
                        // message.
                        if (!written) failure = "Favorites: " + tavro_core::favorites::to_string(written.error());
                        else failure.reset();
                      }
                      // The flag goes down before the last look at again. If a star came while it
                      // was still up, this job takes the flag back and loops. If the star came
                      // after and started a job of its own, the exchange returns true and this one
                      // ends, so one job at a time writes.
                      state->running = false;
                      // A star that came between the last pass and the flag.
                      if (!state->again || state->running.exchange(true)) break;
                    }
                    if (failure) return Message(WindowMsg(msg::Status{*failure}));
                    return std::nullopt;
                  }});
}

Task star(App& app, const LibraryKey& key) {
  bool backup = false;
  // toggle_star reports through two ways: a text for the status line when it has something to say,
  // and the flag when the favourites files must be written again.
  if (auto text = library_pane::toggle_star(app.library_pane, key, &backup)) app.status_text = std::move(text);
  Task task = backup ? favorites_backup(app) : Task{};
  flush_outbox(app);
  return task;
}

// Appends the files of the item; the id of the first entry appended.
std::optional<tavro_core::queue::EntryId> append(App& app, const LibraryItem& item, bool start) {
  const auto files = library_pane::selected_tracks(app, item);
  if (files.empty() || !app.player) return std::nullopt;
  // The count before appending is the index of the first new entry: with 12 entries and 3 files
  // added, that is entries[12]. If the queue did not grow there is no such entry and the caller
  // gets nothing.
  const std::size_t before = app.player->queue().entries.size();
  queue::extend_at(app, files, start);
  request_queue_tags(app);
  const auto& entries = app.player->queue().entries;
  if (entries.size() <= before) return std::nullopt;
  return entries[before].id;
}

// Some arms hand over to others by calling this object with a new message, so a jump from
// elsewhere and a click on a playlist run the same code. The member pane refers into app and must
// stay declared after it.
struct LibraryArms {
  App& app;
  LibraryPane& pane = app.library_pane;

  ArmResult operator()(msg::PlaylistFilterChanged&& m) {
    library_pane::set_playlist_filter(pane, std::move(m.text));
    return {};
  }
  ArmResult operator()(msg::SetPlaylistSort&& m) {
    library_pane::set_playlist_sort(pane, m.recent);
    return {};
  }
  ArmResult operator()(msg::GoToInLibrary&& m) {
    if (!m.view) return {};
    app.side_tab = SideTab::Library;
    app.keyboard_focus = KeyboardFocus::Library;
    save_session(app);
    // The tab and the focus are set first; opening the view, its cover and the scroll to the top
    // are left to LibraryTabSelected.
    return (*this)(msg::LibraryTabSelected{std::move(m.view)});
  }
  ArmResult operator()(msg::LibraryRowPressed&& m) {
    // A new press ends whatever the last drag left behind. If drag_ended stayed set,
    // LibraryRowClicked would swallow the click that follows.
    app.queue_pane.drag_ended = false;
    pane.drag_item.reset();
    app.drag.rows.reset();
    if (!m.key) return {};
    if (auto item = library_pane::press_row(pane, *m.key)) {
      // The queue's drop resolves the carried item to its files.
      RowDrag drag;
      // Copied for the drag before the item is moved into the pane, as both need it.
      drag.source = *item;
      pane.drag_item = std::move(*item);
      app.drag.rows = std::move(drag);
    }
    return {};
  }
  ArmResult operator()(msg::TagsArrived&& m) {
    if (m.tags) {
      // The path serves as the key first and is moved into the list of changes afterwards; the
      // other order would store the tags under an emptied path.
      app.tags[m.path] = *m.tags;
      app.tags_changed.push_back(std::move(m.path));
      return {};
    }
    tavro_core::tags::TrackTags known;
    // When the file gave no tags, the library's record stands in for them. If the library does not
    // know the path either, empty tags are stored, so the song still has an entry and is reported
    // as changed.
    if (auto found = library_pane::library_track(pane, m.path)) {
      const auto& t = found->track;
      known.title = t.title;
      known.artist = t.artist;
      known.album = t.album;
      if (t.duration_ms && *t.duration_ms > 0) {
        // Whole seconds and the rest as nanoseconds: 215500 ms becomes 215 s and 500000000 ns. A
        // missing, zero or negative duration leaves the default.
        known.duration.secs = static_cast<std::uint64_t>(*t.duration_ms / 1000);
        known.duration.nanos = static_cast<std::uint32_t>(*t.duration_ms % 1000) * 1'000'000u;
      }
    }
    app.tags[m.path] = std::move(known);
    app.tags_changed.push_back(std::move(m.path));
    return {};
  }
  ArmResult operator()(msg::PictureArrived&& m) {
    // A song in the cache folder came from a server, so its cover is asked for there. The set of
    // requests lets each path ask once; without it, a cover that still cannot be read would go
    // round between the two workers without end.
    if (!m.picture && app.fetch.sender && !app.cover_requests.contains(m.path)) {
      if (const auto cache = tavro_core::cache::default_folder();
          cache && std::filesystem::is_directory(*cache) && path_in_folder(m.path, *cache)) {
        app.cover_requests.insert(m.path);
        send_fetch_command(app, FetchCommand(fetch::Cover{m.path}));
      }
    }
    // Kept from before apply_meta, so the album texture is rebuilt only when this picture really
    // changed the pane's cover.
    const auto album_cover = pane.cover;
    library_pane::apply_meta(pane, m.path, m.picture);
    Task task;
    if (pane.cover != album_cover) task.then(show_cover(app, app.album_texture, kAlbumCover, pane.cover, 110));
    // A picture for another song may still be the album's cover, so the task gathered so far is
    // returned rather than dropped.
    if (!app.now_playing || !path_eq(app.now_playing->path, m.path)) return {std::move(task)};
    app.now_playing_picture = m.picture;
    task.then(show_cover(app, app.now_playing_texture, kNowPlayingCover, m.picture, 320));
    // The media controls show the playing song's cover from a file.
    if (!m.picture) {
      // Without a picture the old cover file is forgotten, or the media controls would go on
      // showing the previous song's.
      app.now_playing_cover.reset();
      return {std::move(task)};
    }
    task.then(apply_cover(app, m.path, *m.picture));
    return {std::move(task)};
  }
  ArmResult operator()(msg::LibrarySearchChanged&& m) {
    library_pane::set_filter(pane, std::move(m.text));
    app.keyboard_focus = KeyboardFocus::Library;
    // A new filter gives a different list, so the old offset means nothing and the view starts at
    // the top.
    return {scroll_list(0.0f)};
  }
  ArmResult operator()(msg::LibraryTabSelected&& m) {
    if (!m.view) return {};
    // open_tab returns a path when the view needs a cover that is yet to be read; it arrives later
    // as PictureArrived.
    if (auto cover = library_pane::open_tab(pane, *m.view)) send_meta_command(app, MetaRequest(meta::Picture{*cover}));
    app.keyboard_focus = KeyboardFocus::Library;
    return {scroll_list(0.0f)};
  }
  ArmResult operator()(msg::LibraryBack&&) {
    // Going back returns to the offset the earlier view had, where opening a tab starts at the
    // top.
    const float y = library_pane::go_back(pane);
    app.keyboard_focus = KeyboardFocus::Library;
    return {scroll_list(y)};
  }
  ArmResult operator()(msg::LibraryRowClicked&& m) {
    app.keyboard_focus = KeyboardFocus::Library;
    if (!m.key) return {};
    // The release that ends a drag also arrives as a click; acting on it would change the
    // selection or open a playlist the user only dragged.
    if (app.queue_pane.drag_ended || (app.drag.rows && app.drag.rows->moving)) return {};
    const bool shift = (app.modifiers & kModShift) != 0;
    const bool control = (app.modifiers & kModControl) != 0;
    // A plain click opens a playlist row at once. With Shift or Control held the same row is
    // selected instead, which makes playlists selectable by mouse.
    if (!shift && !control) {
      if (auto view = library_pane::open_playlist_item(*m.key)) {
        return (*this)(msg::LibraryTabSelected{std::make_shared<const LibraryView>(std::move(*view))});
      }
    }
    library_pane::click_row(pane, *m.key, control, shift);
    return {};
  }
  ArmResult operator()(msg::ClearLibrarySelection&&) {
    library_pane::clear_selection(pane);
    return {};
  }
  ArmResult operator()(msg::PlaySelection&& m) {
    if (!m.item) return {};
    if (auto first = append(app, *m.item, false)) {
      // The player is known to exist here, since append returns an id only with one. Playing by id
      // starts the first added song, not the last.
      app.player->play_if_queued(*first);
      save_session(app);
    }
    return {};
  }
  ArmResult operator()(msg::QueueSelection&& m) {
    if (!m.item) return {};
    // Saves only if something was added; an empty selection or a missing player changes nothing.
    if (append(app, *m.item, true)) save_session(app);
    return {};
  }
  ArmResult operator()(msg::Rescan&&) {
    // The worker is made ready before it is tested below. The servers are synced only with a
    // worker and at least one server, while the local folders are rescanned either way.
    ensure_library_worker(app);
    if (app.library_worker && !app.servers.empty()) sync_servers_now(app, app.servers);
    rescan_music_folders(app);
    return {};
  }
  ArmResult operator()(msg::LibrarySourceSelected&& m) {
    if (!m.scope) return {};
    library_pane::set_source(pane, *m.scope);
    save_session(app);
    return {library_pane::prepare_search(pane)};
  }
  ArmResult operator()(msg::ScanProgress&& m) {
    if (m.progress) pane.scan_progress = ScanCounts{m.progress->done, m.progress->total};
    return {};
  }
  ArmResult operator()(msg::LibraryResult&& m) {
    if (!m.result) return {};
    if (auto text = library_pane::apply_library_result(pane, *m.result)) {
      // Printed before the text is moved into the status line, which leaves it empty.
      std::fprintf(stderr, "tavro: %s\n", text->c_str());
      app.status_text = std::move(text);
    }
    // The library may have changed with the result, so the search is prepared again even when
    // there was nothing to report.
    return {library_pane::prepare_search(pane)};
  }
  ArmResult operator()(msg::LibraryListScrolled&& m) {
    pane.scroll_y = m.report.offset;
    pane.viewport_height = m.report.visible;
    return {};
  }
  ArmResult operator()(msg::ToggleStar&& m) {
    if (!m.target) return {};
    return {star(app, m.target->key)};
  }
  ArmResult operator()(msg::ToggleStarNowPlaying&&) {
    if (!app.now_playing) {
      // With no song to star, changes still waiting in the outbox are sent all the same, as star
      // does after a toggle.
      flush_outbox(app);
      return {};
    }
    return {star(app, LibraryKey{lib::Track{app.now_playing->path}})};
  }
};

}  // namespace

ArmResult update_library(App& app, LibraryMsg&& message) { return std::visit(LibraryArms{app}, std::move(message)); }

// Keys are turned into the messages the mouse sends, so both go through the same arms. Kinds 0 to
// 3 move the cursor, which gives a scroll offset only when the list has to follow.
ArmResult library_key(App& app, std::uint64_t kind, std::int64_t amount) {
  auto& pane = app.library_pane;
  switch (kind) {
    case 0:
    case 1:
    case 2:
    case 3: {
      if (auto y = library_pane::move_cursor(pane, kind, amount)) return {Task(ScrollTo{"library-list", *y})};
      return {};
    }
    case 4:  // Enter: open the cursor's row
      // The anchor serves as the cursor's row. On a row that is not a playlist, Enter does
      // nothing.
      if (pane.anchor) {
        if (auto view = library_pane::open_playlist_item(*pane.anchor)) {
          return update_library(app, LibraryMsg(msg::LibraryTabSelected{std::make_shared<const LibraryView>(*view)}));
        }
      }
      return {};
    case 5: return update_library(app, LibraryMsg(msg::LibraryBack{}));
    case 6:  // Shift+Enter: play
    case 7:  // "." or ">": queue
      if (auto item = library_pane::selected_rows(pane)) {
        // The messages carry their item by shared pointer to const, so one copy of the selection
        // serves whichever of the two is sent.
        auto shared = std::make_shared<const LibraryItem>(std::move(*item));
        if (kind == 6) return update_library(app, LibraryMsg(msg::PlaySelection{shared}));
        return update_library(app, LibraryMsg(msg::QueueSelection{shared}));
      }
      return {};
    default: return {};
  }
}

}  // namespace tavro::gui
