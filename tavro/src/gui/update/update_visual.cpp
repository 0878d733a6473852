/*
 * Feeds the visualiser from `app.tap` and changes its look and height as layout messages ask. A
 * height drag needs its messages in order: the start keeps the height shown, the first move keeps
 * the pointer's y, and later moves work out the height from both. The release ends the drag and
 * saves the session.
 */
#include "gui/update/update_visual.h"

#include "gui/app/app.h"
#include "gui/app/controls.h"
#include "gui/app/update.h"
#include "gui/visual/state.h"

#include <algorithm>

namespace tavro::gui {

namespace {

void resize_moved(App& app, float y) {
  if (!app.drag.visual_height) return;
  HeightDrag& drag = *app.drag.visual_height;
  if (!drag.origin_y) {
    drag.origin_y = y;
    return;
  }
  const float panel = (app.lyrics || app.info_pane) ? app.lyrics_height + 10.0f : 0.0f;
  const float room = std::max(0.0f, app.main_window.height - 380.0f - panel);
  // With 420 of room, a start height of 100 and an origin of 300, y 330 gives 130, y 230 gives 30
  // and snaps to 48, and y 220 gives 20 and hides it.
  const float h = std::min(room, y + drag.start_height - *drag.origin_y);
  // Also 0 for a height that is no number.
  app.vis_height = !(h >= 24.0f) ? 0.0f : h <= 48.0f ? 48.0f : h;
  set_visual_active(app);
}

}  // namespace

ArmResult update_visual(App& app, LayoutMsg&& message) {
  if (std::holds_alternative<msg::VisualFrame>(message)) {
    // Dropped unread while the visual is hidden.
    if (visual_height(app) > 0.0f && app.tap) visual::feed(app.visual, *app.tap);
  } else if (std::holds_alternative<msg::ToggleVisualFamily>(message)) {
    visual::toggle_family(app.visual);
    save_session(app);
  } else if (std::holds_alternative<msg::NextVisualStyle>(message)) {
    visual::cycle_style(app.visual);
    save_session(app);
  } else if (std::holds_alternative<msg::VisualResizeStart>(message)) {
    app.drag.visual_height = HeightDrag{visual_height(app), std::nullopt};
  } else if (const auto* moved = std::get_if<msg::VisualResizeMoved>(&message)) {
    resize_moved(app, moved->y);
  } else if (std::holds_alternative<msg::VisualResizeReleased>(message)) {
    app.drag.visual_height.reset();
    save_session(app);
  }
  return {};
}

}  // namespace tavro::gui
