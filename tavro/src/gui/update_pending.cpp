// Areas whose arms come with their own views and workers. Until each lands,
// its messages change nothing here (they are still numbered, copied and
// routed like every other message).

#include "gui/app.h"
#include "gui/overlay.h"
#include "gui/update_areas.h"
#include "gui/visual/update_visual.h"

#include <utility>

namespace tavro::gui {

// TODO: each of these becomes its area's own file with its arms.
ArmResult update_queue(App&, QueueMsg&&) { return {}; }
ArmResult update_playlist(App&, PlaylistMsg&&) { return {}; }
ArmResult update_library(App&, LibraryMsg&&) { return {}; }
ArmResult update_browse(App&, BrowseMsg&&) { return {}; }
ArmResult update_eq(App&, EqMsg&&) { return {}; }
ArmResult update_settings(App&, SettingsMsg&&) { return {}; }
ArmResult update_server(App&, ServerMsg&&) { return {}; }
ArmResult update_info(App&, InfoMsg&&) { return {}; }
// menus: of the menu area only the closing of the dialogs is here; the rest
// comes with the context menus.
ArmResult update_menu(App& app, MenuMsg&& message) {
  if (std::holds_alternative<msg::CloseMenus>(message)) {
    close_overlay(app);
  } else if (std::holds_alternative<msg::Escape>(message)) {
    if (escape_overlay(app)) return update_layout(app, LayoutMsg(msg::TogglePanelLayout{}));
  }
  return {};
}
ArmResult library_key(App&, std::uint64_t, std::int64_t) { return {}; }
ArmResult browse_key(App&, std::uint64_t, std::int64_t) { return {}; }

}  // namespace tavro::gui
