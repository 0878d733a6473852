// The arms of the window's own life: ticks, window events, the status line,
// modifiers and key routing, closing.

#include "gui/actions/engine_events.h"
#include "gui/actions/file_dialog.h"
#include "gui/actions/queue_files.h"
#include "gui/actions/settings_writer.h"
#include "gui/actions/snapshot.h"
#include "gui/app/app.h"
#include "gui/app/media_state.h"
#include "gui/app/paths.h"
#include "gui/app/requests.h"
#include "gui/app/update.h"
#include "gui/app/update_areas.h"
#include "settings/prefs.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tavro::gui {

namespace {

using tavro_core::persist::WindowState;

WindowState& current_form(App& app) { return app.compact ? app.compact_window : app.main_window; }

ArmResult key_pressed(App& app, msg::KeyPressed&& key) {
  if (app.keyboard_focus == KeyboardFocus::Library && app.side_tab == SideTab::Library) {
    return library_key(app, key.kind, key.amount);
  }
  if (app.keyboard_focus == KeyboardFocus::Browser && app.side_tab == SideTab::Browse) {
    return browse_key(app, key.kind, key.amount);
  }
  if (!key.shortcut) return {};
  return {run_boxed_update(app, &key.shortcut->get()), true};
}

struct WindowArms {
  App& app;

  ArmResult operator()(msg::Tick&&) {
    if (app.player) app.status = app.player->engine().status();
    Task counted = record_play(app);
    ++app.tick_count;
    if (app.tick_count % 100 == 0) save_session(app);
    return {std::move(counted)};
  }
  ArmResult operator()(msg::WindowOpened&& m) {
    if (!m.window_id) return {};
    app.window_id = m.window_id;
    Task task(WindowOp{WindowOp::Kind::AskNativeHandle});
    task.then(Task(WindowOp{WindowOp::Kind::AskMonitorSize}));
    return {std::move(task), true};
  }
  ArmResult operator()(msg::WindowReady&&) {
    // MPRIS needs no window handle: the controls come up whatever it is.
    attach_media_controls(app);
    return {};
  }
  ArmResult operator()(msg::WindowMonitorSize&& m) {
    if (m.size) return {};
    return {Task(WindowOp{WindowOp::Kind::Move, 40.0f, 40.0f}), true};
  }
  ArmResult operator()(msg::WindowResized&& m) {
    WindowState& form = current_form(app);
    form.width = m.size.width;
    form.height = m.size.height;
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::WindowMoved&& m) {
    WindowState& form = current_form(app);
    form.x = m.position.x;
    form.y = m.position.y;
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::CloseRequested&&) {
    app.closing = true;
    // Woken by its handle, the library worker ends at once (a scan at its next file).
    app.library_worker.reset();
    save_session(app);
    if (app.config_unsaved) save_config(app);
    finish_settings_writes(app);
    // Closing the saver's channel makes it write the last snapshot; waiting
    // for it (bounded) keeps the last seconds of the session.
    if (app.saver) {
      if (!app.saver->close()) std::fputs("tavro: session saver did not finish in time\n", stderr);
      app.saver.reset();
    }
    return {Task(Exit{}), true};
  }
  ArmResult operator()(msg::Status&& m) {
    app.status_text = std::move(m.text);
    if (m.path_prompt) return {open_path_prompt(app, std::move(m.path_prompt)), true};
    return {};
  }
  ArmResult operator()(msg::DismissStatus&&) {
    app.status_text.reset();
    return {};
  }
  ArmResult operator()(msg::FilesDropped&& m) {
    // SDL tells of files only once they are dropped: there is no hover.
    app.files_hovering = false;
    const bool upload = app.side_tab == SideTab::Library && !app.servers.empty() &&
                        app.library_pane.scope.kind == LibraryScope::Kind::Server;
    const auto source = upload ? QueuePaths::Source::Upload : QueuePaths::Source::Dropped;
    return {expand_paths_job(app, source, {std::move(m.path)})};
  }
  ArmResult operator()(msg::FilesHovered&&) { return {}; }
  ArmResult operator()(msg::Ignore&&) { return {}; }
  ArmResult operator()(msg::ModifiersChanged&& m) {
    app.modifiers = m.bits;
    return {};
  }
  ArmResult operator()(msg::KeyPressed&& m) { return key_pressed(app, std::move(m)); }
  ArmResult operator()(msg::FilesFromInstance&& m) {
    // Refused untaken while closing: the start that sent them gets no "ok".
    if (app.closing) return {};
    m.receipt.take();
    // "open" plays what it names in the opened queue once expanded; "show"
    // (no list) only brings the window to the front, as both do.
    Task task;
    if (m.paths) task = expand_paths_job(app, QueuePaths::Source::Opened, std::move(*m.paths));
    task.then(bring_to_front(app.window_id));
    return {std::move(task), true};
  }
};

}  // namespace

ArmResult update_window(App& app, WindowMsg&& message) { return std::visit(WindowArms{app}, std::move(message)); }

}  // namespace tavro::gui
