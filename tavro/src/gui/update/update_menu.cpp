// The menu arms: opening the row menus, choosing and closing, Escape, and
// the queue actions the menus send.

#include "gui/actions/keys.h"
#include "gui/app/app.h"
#include "gui/app/library_pane.h"
#include "gui/app/menus.h"
#include "gui/app/overlay.h"
#include "gui/app/paths.h"
#include "gui/app/requests.h"
#include "gui/app/update.h"
#include "gui/app/update_areas.h"
#include "gui/platform/desktop.h"

#include <algorithm>
#include <utility>

namespace tavro::gui {

namespace {

using tavro_core::queue::EntryId;

void open_menu(App& app, std::vector<MenuEntry> entries) {
  const Point at = last_cursor_position();
  app.menu = ContextMenu{std::move(entries), at.x, at.y};
}

}  // namespace

ArmResult update_menu(App& app, MenuMsg&& message) {
  struct Arms {
    App& app;
    ArmResult operator()(msg::LibraryRowMenu& m) const {
      if (!m.key) return {};
      app.keyboard_focus = KeyboardFocus::Library;
      open_menu(app, library_menu(app, *m.key));
      return {};
    }
    ArmResult operator()(msg::QueueRowMenu& m) const {
      app.keyboard_focus = KeyboardFocus::Queue;
      open_menu(app, track_menu(app, m.id));
      return {};
    }
    ArmResult operator()(msg::MenuEntryChosen& m) const {
      // The menu is gone before the entry's message acts; a submenu takes
      // its place instead, where it stood.
      if (!message_as<msg::ShowPlaylistChoices>(m.entry.get())) app.menu.reset();
      return ArmResult{update(app, clone_message(m.entry.get())), true};
    }
    ArmResult operator()(msg::CloseMenus&) const {
      close_overlay(app);
      return {};
    }
    ArmResult operator()(msg::Escape&) const {
      // A row drag under way is taken back before anything else: the drag's
      // mapper goes with it, and the row release that follows does nothing.
      if (app.drag.rows) {
        app.drag.rows.reset();
        app.library_pane.drag_item.reset();
        app.queue_pane.select_on_release.reset();
        app.queue_pane.drag_ended = true;
        return {};
      }
      if (escape_overlay(app)) return update_layout(app, LayoutMsg(msg::TogglePanelLayout{}));
      return {};
    }
    ArmResult operator()(msg::PlayNextFromLibrary& m) const {
      if (!m.item || !app.player) return {};
      const auto tracks = library_pane::selected_tracks(app, *m.item);
      if (tracks.empty()) return {};
      app.player->insert_paths(tracks, play_next_anchor(*app.player, {}), true);
      request_queue_tags(app);
      save_session(app);
      return {};
    }
    ArmResult operator()(msg::PlayNextFromQueue& m) const {
      if (!app.player) return {};
      app.player->move_ids(m.ids, play_next_anchor(*app.player, m.ids));
      app.player->prepare_next();
      save_session(app);
      return {};
    }
    ArmResult operator()(msg::RemoveFromQueue& m) const {
      if (!app.player) return {};
      for (const EntryId id : m.ids) {
        app.player->remove_entry(id);
        app.queue_pane.selected.erase(id);
      }
      save_session(app);
      return {};
    }
    ArmResult operator()(msg::ShowInFolder& m) const { return ArmResult{show_in_folder(m.path), true}; }
  };
  return std::visit(Arms{app}, message);
}

}  // namespace tavro::gui
