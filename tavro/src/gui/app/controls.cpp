/*
 * Turns list scroll positions into clamped offsets, and divides the window height left after 380
 * pixels between the visual and the bottom panel. The visual gives way first when room is short.
 */
#include "gui/app/controls.h"

#include "gui/app/app.h"

#include <algorithm>
#include <cmath>

namespace tavro::gui {

// Content 1000 in a view of 400 has range 600: relative 0.5 gives 300, absolute 900 gives 600.
ScrollReport scroll_report(bool relative, float offset, float content_height, float visible_height) {
  const float range = std::max(0.0f, content_height - visible_height);
  const float o = std::isfinite(offset) ? offset : 0.0f;
  const float y = relative ? std::max(0.0f, o * range) : std::min(o, range);
  return ScrollReport{std::max(0.0f, y), visible_height};
}

namespace {

bool bottom_panel_shown(const App& app) { return app.lyrics || app.info_pane; }

float window_height(const App& app) { return app.main_window.height; }

}  // namespace

// At height 620 with a 220 panel, 620 - 380 - 230 leaves 10, under 48, so the visual gets nothing.
float visual_height(const App& app) {
  if (app.compact) return 0.0f;
  const float b = bottom_panel_shown(app) ? app.lyrics_height + 10.0f : 0.0f;
  const float v = std::min(app.vis_height, std::max(window_height(app) - 380.0f - b, 0.0f));
  return v < 48.0f ? 0.0f : v;
}

float bottom_panel_start_height(const App& app) {
  if (app.compact || !bottom_panel_shown(app)) return 0.0f;
  const float h = window_height(app);
  const float room = std::max(h - 380.0f - (app.lyrics_height + 10.0f), 0.0f);
  float vis = std::min(app.vis_height, room);
  if (vis < 48.0f) vis = 0.0f;
  const float v = std::min(app.lyrics_height, std::max(h - 380.0f - vis - 10.0f, 0.0f));
  return v < 48.0f ? 0.0f : v;
}

float bottom_panel_max_height(const App& app) {
  const float vis = visual_height(app);
  return std::max(window_height(app) - 380.0f - vis - 10.0f, 0.0f);
}

}  // namespace tavro::gui
