// The arms of the window's modes and layout: compact and always-on-top
// forms, zoom, the card and its side, the panels and their drags.

#include "gui/actions/engine_events.h"
#include "gui/app/app.h"
#include "gui/app/controls.h"
#include "gui/app/requests.h"
#include "gui/app/sizes.h"
#include "gui/app/update.h"
#include "gui/app/update_areas.h"
#include "gui/update/update_visual.h"

#include <utility>

namespace tavro::gui {

namespace {

using tavro_core::persist::WindowState;

// Scales size and position alike, so the form keeps its place as well as its size on screen. A
// position that was never stored stays unset. The product is formed in double and rounded to float
// once.
void rescale(WindowState& form, double factor) {
  auto by = [factor](float v) { return static_cast<float>(static_cast<double>(v) * factor); };
  form.width = by(form.width);
  form.height = by(form.height);
  if (form.x) form.x = by(*form.x);
  if (form.y) form.y = by(*form.y);
}

// The panels' drags measure against the main form, whatever size the compact one has.
Size main_size(const App& app) { return Size{app.main_window.width, app.main_window.height}; }

// Reads app.compact, so a switch of form must set the flag before calling this.
Task min_size_task(const App& app) {
  return app.compact ? Task(WindowOp{WindowOp::Kind::SetMinSize, 560.0f, 170.0f})
                     : Task(WindowOp{WindowOp::Kind::SetMinSize, 720.0f, 420.0f});
}

// Drags follow one pattern here: a start message records state, moves without that state are
// ignored, and the release clears it and saves the session. Moves themselves normally do not save,
// as they come in quick succession.
struct LayoutArms {
  App& app;

  // The visualiser's arms are its own.
  ArmResult operator()(msg::VisualFrame&& m) { return update_visual(app, LayoutMsg(std::move(m))); }
  ArmResult operator()(msg::ToggleVisualFamily&& m) { return update_visual(app, LayoutMsg(std::move(m))); }
  ArmResult operator()(msg::NextVisualStyle&& m) { return update_visual(app, LayoutMsg(std::move(m))); }
  ArmResult operator()(msg::VisualResizeStart&& m) { return update_visual(app, LayoutMsg(std::move(m))); }
  ArmResult operator()(msg::VisualResizeMoved&& m) { return update_visual(app, LayoutMsg(std::move(m))); }
  ArmResult operator()(msg::VisualResizeReleased&& m) { return update_visual(app, LayoutMsg(std::move(m))); }

  ArmResult operator()(msg::ToggleCompact&&) {
    // Tested before the flag flips, so that without a window the stored form and the real one
    // cannot drift apart.
    if (!app.window_id) return {};
    const bool entering = !app.compact;
    app.compact = entering;
    const WindowState target = entering ? app.compact_window : app.main_window;
    set_visual_active(app);
    save_session(app);
    // The limits change before the size, so the resize is not held to those of the form being
    // left. On the way back the maximum must go first: its height of 200 lies below the main
    // form's minimum of 420.
    Task task = entering ? Task(WindowOp{WindowOp::Kind::SetMaxSize, kUnboundedLength, 200.0f})
                         : Task(WindowOp{WindowOp::Kind::ClearMaxSize});
    task.then(min_size_task(app));
    task.then(Task(WindowOp{WindowOp::Kind::Resize, target.width, target.height}));
    // Moved only when both coordinates are known; otherwise the window stays where it is.
    if (target.x && target.y) task.then(Task(WindowOp{WindowOp::Kind::Move, *target.x, *target.y}));
    return {std::move(task)};
  }
  ArmResult operator()(msg::ToggleAlwaysOnTop&&) {
    app.always_on_top = !app.always_on_top;
    save_session(app);
    // The choice is kept and saved even without a window; only the operation on the window is left
    // out.
    if (!app.window_id) return {};
    return {Task(WindowOp{WindowOp::Kind::SetAlwaysOnTop, 0.0f, 0.0f, app.always_on_top})};
  }
  ArmResult operator()(msg::Zoom&& m) {
    const float next = sizes::zoom_after(app.ui_scale, m.step);
    // The window keeps its size on screen: its logical size shrinks by the
    // zoom. The runtime rebuilds the atlas at the new zoom in the background.
    const double factor = static_cast<double>(app.ui_scale) / static_cast<double>(next);
    // Both forms are rescaled, also the one not shown, so a later switch opens at the right size.
    // Going from zoom 1.0 to 1.25 gives a factor of 0.8: a width of 1000 becomes 800, and 800
    // times 1.25 is 1000 again.
    rescale(app.main_window, factor);
    rescale(app.compact_window, factor);
    app.ui_scale = next;
    save_session(app);
    // The zoom is stored twice, in the session and in the settings, so both saves are needed.
    app.prefs.ui_scale = next;
    save_config(app);
    set_visual_active(app);
    if (!app.window_id) return {};
    return {min_size_task(app)};
  }
  ArmResult operator()(msg::TogglePanelLayout&&) {
    app.card = !app.card;
    request_song_info(app);
    set_visual_active(app);
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::ToggleLyrics&&) {
    app.lyrics = !app.lyrics;
    // A panel opened at a sliver would look as if nothing happened. A height of 30 becomes 220,
    // while 48 or more is kept as the user left it.
    if (app.lyrics && app.lyrics_height < 48.0f) app.lyrics_height = 220.0f;
    request_lyrics(app);
    set_visual_active(app);
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::ToggleInfoCard&&) {
    app.info_open = !app.info_open;
    request_song_info(app);
    return {};
  }
  ArmResult operator()(msg::ToggleInfoPane&&) {
    app.info_pane = !app.info_pane;
    // The info pane shares its height with the lyrics, so it is corrected only when this opens the
    // panel. With the lyrics already shown the height is in use and stays.
    if (app.info_pane && !app.lyrics && app.lyrics_height < 48.0f) app.lyrics_height = 220.0f;
    request_song_info(app);
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::ToggleCardInfo&&) {
    app.card_info = !app.card_info;
    request_song_info(app);
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::SetPanelSide&& m) {
    // The number is checked before the cast, so card_layout cannot take a value outside 0 to 3.
    if (m.side > 3) return {};
    app.card_layout = static_cast<PanePosition>(m.side);
    save_session(app);
    return {};
  }

  ArmResult operator()(msg::PanelSplitStart&&) {
    app.drag.card_split = true;
    return {};
  }
  ArmResult operator()(msg::PanelSplitMoved&& m) {
    if (!app.drag.card_split) return {};
    // Worked out from the pointer's position itself, not from the distance moved, so this drag
    // needs a flag and no starting value.
    app.card_split = sizes::card_split_at(app.card_layout, m.position, main_size(app));
    return {};
  }
  ArmResult operator()(msg::PanelSplitReleased&&) {
    app.drag.card_split = false;
    save_session(app);
    return {};
  }

  ArmResult operator()(msg::PanelResizeStart&& m) {
    float start = 0.0f;
    // The grip names the value dragged: 0 the bottom panel's height, 1 the visualiser's share of
    // the card, 2 the split beside the lyrics. Any other number starts no drag.
    switch (m.grip) {
      case 0: start = bottom_panel_start_height(app); break;
      case 1: start = app.card_vis_share; break;
      case 2: start = app.lyrics_split; break;
      default: return {};
    }
    app.drag.split = SplitDrag{m.grip, start, std::nullopt};
    return {};
  }
  ArmResult operator()(msg::PanelResizeMoved&& m) {
    if (!app.drag.split) return {};
    SplitDrag& drag = *app.drag.split;
    if (!drag.origin) {
      // The start message carries no position, so the first move only sets the origin and changes
      // nothing. Grip 2 is dragged sideways and keeps x, the others keep y. Later moves count from
      // this origin and the value at the start, so rounding does not build up.
      drag.origin = drag.which == 2 ? m.position.x : m.position.y;
      return {};
    }
    switch (drag.which) {
      case 0: {
        const auto h = sizes::panel_height_at(bottom_panel_max_height(app), m.position.y, drag.start_value, *drag.origin);
        if (!h) {
          // Squeezed away: both panels go, and the drag with them (the
          // button may still be held; its release finds no mapper).
          app.lyrics = false;
          app.info_pane = false;
          // The reference drag points into this optional and is dead after the reset, so the arm
          // must return without using it again.
          app.drag.split.reset();
          save_session(app);
          return {};
        }
        app.lyrics_height = *h;
        break;
      }
      case 1:
        app.card_vis_share = sizes::card_vis_share_at(m.position.y, drag.start_value, *drag.origin, main_size(app),
                                                      app.card_layout, app.card_split);
        set_visual_active(app);
        break;
      // Grip 2 alone gets here, because PanelResizeStart lets no number above 2 begin a drag.
      default:
        app.lyrics_split = sizes::lyrics_split_at(m.position.x, drag.start_value, *drag.origin, app.main_window.width);
        break;
    }
    return {};
  }
  ArmResult operator()(msg::PanelResizeReleased&&) {
    // After a squeeze the drag is already gone; resetting it again does no harm.
    app.drag.split.reset();
    save_session(app);
    return {};
  }
};

}  // namespace

// The visitor lives for this one call and holds only a reference to the App, so anything that must
// outlast a message belongs in the App.
ArmResult update_layout(App& app, LayoutMsg&& message) { return std::visit(LayoutArms{app}, std::move(message)); }

}  // namespace tavro::gui
