#include "gui/view.h"

#include "gui/app.h"
#include "gui/player_panel.h"
#include "gui/controls.h"
#include "gui/visual/canvas.h"
#include "gui/sinks.h"
#include "gui/ui.h"
#include "base/text.h"
#include "tags.h"

#include <imgui.h>

namespace tavro::gui {

namespace {

// TODO(main view): the visualiser's place until the main view lays it out:
// at the top, its height grip under it, the status line below.
void visual_at_top(const App& app, Ui& ui) {
  const float v = visual_height(app);
  if (v <= 0.0f) return;
  const Rect vp = ui.viewport();
  const Rect panel{vp.x + 8.0f, vp.y + 8.0f, vp.w - 16.0f, v};
  visual::widget(ui, app.visual, app.accent, panel);
  const Rect grip{panel.x, panel.y + panel.h, panel.w, 8.0f};
  if (ui.pointer_area("visual-grip", grip, Cursor::ResizeNS).pressed) emit(ui, LayoutMsg(msg::VisualResizeStart{}));
  ImGui::SetCursorScreenPos(ImVec2(vp.x + 8.0f, grip.y + grip.h));
}

}  // namespace

void view(const App& app, Ui& ui) {
  visual_at_top(app, ui);
  // TODO: the main view with its panes lands with the main view; until then
  // the window shows the status line alone.
  if (app.status_text) {
    ui.text("status", *app.status_text, FontFace::Mono, 13.0f, palette::muted);
    if (ui.button("status-dismiss", "\xC3\x97", true, [](WidgetStatus) { return style::bare_button(); })) emit(ui, WindowMsg(msg::DismissStatus{}));
  }
  // The player panel: the whole compact window, else along the bottom (the
  // main view takes over its placing).
  const PlayerPanelView panel = player_panel_view(app);
  const Rect room = padded(ui.viewport(), 8.0f, 8.0f);
  const float h = app.compact ? room.h : std::min(room.h, player_panel_height(panel));
  player_view(panel, ui, Rect{room.x, room.y + room.h - h, room.w, h});
}

std::string now_playing_title(const App& app) {
  return app.now_playing ? now_playing_title(*app.now_playing) : std::string();
}

std::string window_title(const App& app) {
  if (!app.now_playing) return "Tavro";
  return now_playing_title(app) + " \xE2\x80\x94 Tavro";
}

}  // namespace tavro::gui
