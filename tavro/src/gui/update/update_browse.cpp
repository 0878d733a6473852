// The folder browser's, the music folders' and the side tabs' arms.

#include "gui/actions/file_dialog.h"
#include "gui/actions/queue_files.h"
#include "gui/actions/settings_writer.h"
#include "gui/actions/snapshot.h"
#include "gui/app/app.h"
#include "gui/app/browse.h"
#include "gui/app/library_pane.h"
#include "gui/app/paths.h"
#include "gui/app/queue_ops.h"
#include "gui/app/requests.h"
#include "gui/app/update_areas.h"
#include "library/db/libraries.h"

#include <algorithm>
#include <utility>

namespace tavro::gui {

namespace {

namespace fs = std::filesystem;

// The browser at a folder among the music folders, read as a job.
Task open_browser(App& app, const std::optional<fs::path>& wanted) {
  // With no folder asked for, locate picks the place from the music folders alone. When it finds
  // none, the browser stays without a folder and no read is started.
  app.browser = browse::locate(app.prefs.roots, wanted);
  if (!app.browser.folder) return {};
  return browse::start_read(app, fs::path(*app.browser.folder));
}

// "Remove the music folder “Music”? …" with the tracks the index holds
// for it (none counted without an index).
Prompt remove_folder_prompt(App& app, const fs::path& folder) {
  std::string title =
      "Remove the music folder \xE2\x80\x9C" + browse::folder_label(folder) + "\xE2\x80\x9D from the library?";
  if (app.library_pane.db) {
    // An index that cannot give a count leaves the question without its second sentence, so the
    // prompt still works. A count of 1 reads "Its 1 track leaves the library", any other count, 0
    // included, "tracks leave".
    if (const auto tracks = tavro_core::library::folder_track_count(*app.library_pane.db,
                                                                    tavro_core::library::UserId::LOCAL, folder)) {
      title += " Its " + format_count(*tracks) + (*tracks == 1 ? " track leaves" : " tracks leave") +
               " the library; the files stay on disk.";
    }
  }
  Prompt p;
  p.title = std::move(title);
  p.ok_label = "Remove";
  p.submit = prompt_submit::RemoveMusicFolder{folder};
  return p;
}

// One overload per message of BrowseMsg, picked by std::visit in update_browse. An arm changes the
// App at once and hands back slow work, such as reading a folder, as a Task whose answer arrives
// as a later message.
struct BrowseArms {
  App& app;

  ArmResult operator()(msg::BrowseOpenRoot&& m) {
    Task task = open_browser(app, m.folder);
    save_session(app);
    return {std::move(task)};
  }
  // The same message asks for a folder and announces that its listing is ready; take_listing tells
  // the two apart. Stale answers are dropped, a current one fills the rows, and a request falls
  // out of the switch to start a read below.
  ArmResult operator()(msg::BrowseReadFolder&& m) {
    BrowserState& b = app.browser;
    Listing listing;
    switch (browse::take_listing(app, m.folder, listing)) {
      case browse::ReadAnswer::Stale: return {};
      case browse::ReadAnswer::Current: {
        browse::apply_listing(b, m.folder, std::move(listing));
        // Taken and cleared in one step, so the folder just left is looked up in one listing only.
        // A later reread of the same folder then leaves the scroll position alone.
        const auto came_from = std::exchange(b.came_from, std::nullopt);
        if (!came_from) return {};
        if (const auto offset = browse::focus_path(b, *came_from)) return {Task(ScrollTo{"browse-list", *offset})};
        return {};
      }
      case browse::ReadAnswer::Request: break;
    }
    // The first read of a folder placed without one (at start) moves nothing else.
    if (!b.loaded && !b.reading && b.folder && path_eq(*b.folder, m.folder)) return {browse::start_read(app, m.folder)};
    // Remembered before the new read starts, so that when the listing arrives the row of the
    // folder just left can be focused and scrolled to, as when going up to a parent.
    b.came_from = b.folder;
    Task task = browse::start_read(app, m.folder);
    app.keyboard_focus = KeyboardFocus::Browser;
    save_session(app);
    return {std::move(task)};
  }
  ArmResult operator()(msg::BrowseListScrolled&& m) {
    app.browser.scroll_y = m.report.offset;
    app.browser.viewport_height = m.report.visible;
    return {};
  }
  ArmResult operator()(msg::BrowseRowFocused&& m) {
    BrowserState& b = app.browser;
    // The row comes from a view that may be older than the listing. With 5 rows, 4 is the last
    // valid cursor; 5 or more clears it instead of pointing past the end.
    if (m.row < b.rows.size()) b.cursor = static_cast<std::size_t>(m.row);
    else b.cursor.reset();
    app.keyboard_focus = KeyboardFocus::Browser;
    return {};
  }
  ArmResult operator()(msg::BrowseQueueAll&& m) {
    // Queued as a dropped path: a folder of thousands of files is walked off
    // the window thread.
    return {expand_paths_job(app, QueuePaths::Source::Dropped, {std::move(m.path)})};
  }
  ArmResult operator()(msg::BrowseAddOne&& m) {
    // Unlike BrowseQueueAll this handles a single path directly, without a job to expand it.
    queue::insert_one(app, m.path);
    request_queue_tags(app);
    // The check for an empty queue guards back(), in case nothing was inserted. The entry played
    // is the one at the end of the queue, named by its id rather than its position.
    if (app.player && !app.player->queue().entries.empty()) {
      app.player->play_if_queued(app.player->queue().entries.back().id);
    }
    save_session(app);
    return {};
  }
  // Changes no setting itself. The dialog's answer comes back as UseMusicFolder, whose arm adds
  // the folder. The dialog starts at the browsed folder, or else at app.music_folder, when either
  // is set.
  ArmResult operator()(msg::AddMusicFolder&&) {
    DialogRequest request = open_file_dialog(app, "Add music folder");
    request.set_title("Add music folder");
    if (app.browser.folder) request.set_start_folder(*app.browser.folder);
    else if (app.music_folder) request.set_start_folder(*app.music_folder);
    // The callback captures nothing and so cannot reach the App; it only turns paths into a
    // message. A cancelled dialog gives no paths and becomes UseMusicFolder without a folder,
    // which that arm ignores.
    Task task = show_dialog(std::move(request), DialogKind::PickFolder,
                            [](std::vector<fs::path> paths) -> std::optional<Message> {
                              if (paths.empty()) return Message(BrowseMsg(msg::UseMusicFolder{std::nullopt}));
                              return Message(BrowseMsg(msg::UseMusicFolder{std::move(paths.front())}));
                            });
    return {std::move(task), true};
  }
  ArmResult operator()(msg::UseMusicFolder&& m) {
    if (!m.folder) return {};
    auto& roots = app.prefs.roots;
    // Compared with path_eq, the same test RemoveMusicFolder uses, so a folder already listed is
    // not added twice. Picking a known one skips the save and the notice but still opens it and
    // rescans.
    if (std::none_of(roots.begin(), roots.end(), [&](const fs::path& r) { return path_eq(r, *m.folder); })) {
      roots.push_back(*m.folder);
      save_config(app);
      notify_workers_of_servers(app);
    }
    dialog::drop_no_dialog_status(app.status_text);
    Task task = open_browser(app, m.folder);
    rescan_music_folders(app);
    save_session(app);
    return {std::move(task)};
  }
  ArmResult operator()(msg::RemoveMusicFolder&& m) {
    // The first pass, without confirmed, only puts up the question and leaves the roots as they
    // are. The removal below runs when the message comes again with confirmed set.
    if (!m.confirmed) {
      // Taking a folder out drops its tracks from the index; a large one
      // then needs a full scan to come back.
      app.menu.reset();
      app.prompt = remove_folder_prompt(app, m.folder);
      return {};
    }
    auto& roots = app.prefs.roots;
    std::erase_if(roots, [&](const fs::path& r) { return path_eq(r, m.folder); });
    save_config(app);
    notify_workers_of_servers(app);
    // Opened with no wanted folder, because the one shown may lie in the root just removed. This
    // must follow the erase, since locate chooses from the roots that remain.
    Task task = open_browser(app, std::nullopt);
    rescan_music_folders(app);
    save_session(app);
    return {std::move(task)};
  }
  ArmResult operator()(msg::SelectTab&& m) {
    // The tab is a plain number, so it is checked against the last SideTab before the cast. A
    // larger one leaves the current tab in place.
    if (m.tab <= static_cast<std::uint8_t>(SideTab::Settings)) app.side_tab = static_cast<SideTab>(m.tab);
    save_session(app);
    return {};
  }
};

}  // namespace

ArmResult update_browse(App& app, BrowseMsg&& message) { return std::visit(BrowseArms{app}, std::move(message)); }

ArmResult browse_key(App& app, std::uint64_t kind, std::int64_t amount) {
  return {browse::on_key(app, kind, amount), true};
}

}  // namespace tavro::gui
