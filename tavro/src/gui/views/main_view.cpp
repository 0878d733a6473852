/*
 * Lays out the main window: it chooses the compact, card or standard arrangement, cuts the window
 * into rectangles and hands each to the code that draws that pane. The app is read and not
 * changed; tab choices, queue hovering and the start of a resize leave as messages. Drag state
 * read back from the app decides which handle is lit. The pointer is blocked while the layout is
 * drawn under an overlay and released before the dialogs, so that order matters.
 */
#include "gui/views/main_view.h"

#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/browse.h"
#include "gui/app/info_card.h"
#include "gui/app/library_pane.h"
#include "gui/app/overlay.h"
#include "gui/app/sinks.h"
#include "gui/app/sizes.h"
#include "gui/views/card_layout.h"
#include "gui/views/eq_panel.h"
#include "gui/views/lyrics_panel.h"
#include "gui/views/player_panel.h"
#include "gui/views/queue_pane.h"
#include "gui/views/settings_panel.h"
#include "gui/views/view.h"
#include "gui/views/visual_canvas.h"
#include "gui/views/welcome.h"

#include <array>

namespace tavro::gui {

namespace {

// A music folder or a server is enough. Without either, the Browse and Library tabs show the
// welcome view instead.
bool has_sources(const App& app) { return !app.prefs.roots.empty() || !app.servers.empty(); }

void tab_bar(const App& app, Ui& ui, Rect rect) {
  // The order must match the values of SideTab: the index is compared with the current tab and
  // sent as the tab to select.
  static constexpr std::array<const char*, 4> kTabs = {"Browse", "Library", "EQ", "Settings"};
  ui.begin_area("tab-bar", rect);
  for (std::size_t i = 0; i < kTabs.size(); ++i) {
    if (i) ui.same_line(4.0f);
    const bool selected = static_cast<std::size_t>(app.side_tab) == i;
    const LookRule look = [selected](WidgetStatus s) { return style::toggle_button(palette::accent, selected, s); };
    if (ui.button(std::string("tab-") + kTabs[i], kTabs[i], true, look, 11.0f)) {
      emit(ui, BrowseMsg(msg::SelectTab{static_cast<std::uint8_t>(i)}));
    }
  }
  ui.end_area();
}

// The tabs' contents arrive with their panes; each has its place here.
void tab_content(const App& app, Ui& ui, Rect rect) {
  // Browse without sources leaves the switch with this default, so it reaches the welcome view the
  // same way as Library does.
  const char* slot = "welcome";
  switch (app.side_tab) {
    case SideTab::Browse:
      if (has_sources(app)) {
        browse::view(app, ui, rect);
        return;
      }
      break;
    // library: the library pane's error line, header and lists draw into "library".
    case SideTab::Library: slot = has_sources(app) ? "library" : "welcome"; break;
    case SideTab::Eq: eq_view(app, ui, rect); return;
    case SideTab::Settings: settings_view(app, ui, rect); return;
  }
  // Compared as a string_view, since == on two char pointers would compare addresses instead of
  // text.
  if (std::string_view(slot) == "welcome") {
    welcome_view(ui, rect, app.music_folder, app.accent);
    return;
  }
  ui.begin_area(slot, rect);
  if (app.side_tab == SideTab::Library && has_sources(app)) library_pane::tab_view(app, ui);
  ui.end_area();
}

void tab_area(const App& app, Ui& ui, Rect rect) {
  ui.fill("tab-area", rect, style::panel());
  const Rect inner = padded(rect, 10.0f, 10.0f);
  const Length parts[] = {Length::fixed(22.0f), Length::fill()};
  const auto r = split(Axis::Column, inner, 8.0f, parts);
  tab_bar(app, ui, r[0]);
  tab_content(app, ui, r[1]);
}

void queue_at(const App& app, Ui& ui, Rect rect) {
  // While library rows are dragged over the queue the hand shows where they land.
  const bool dragging_rows = app.drag.rows.has_value();
  const PointerEvents ev = ui.pointer_area("queue-hover", rect, dragging_rows ? Cursor::Hand : Cursor::Default);
  // Sent just on crossing the edge, so whoever keeps the hover state has to hold it between the
  // two messages.
  if (ev.entered) emit(ui, QueueMsg(msg::QueueHover{true}));
  if (ev.left) emit(ui, QueueMsg(msg::QueueHover{false}));
  ui.begin_area("queue", rect);
  queue_pane::view(app, ui, rect);
  ui.end_area();
}

// Lyrics and info side by side, or whichever of them is on.
void bottom_panel(const App& app, Ui& ui, Rect rect) {
  ui.begin_area("bottom-panel", rect);
  ui.end_area();
  if (app.lyrics && app.info_pane) {
    // The split becomes two fill weights, which share the width left after the fixed strip between
    // the panes.
    const auto [lp, ip] = sizes::share_portions(app.lyrics_split);
    const Length parts[] = {Length::fill(lp), Length::fixed(sizes::kSplitStrip), Length::fill(ip)};
    const auto r = split(Axis::Row, rect, 0.0f, parts);
    lyrics_at(app, ui, r[0]);
    // The 2 here and in PanelResizeStart below name the same handle, so it lights up for its own
    // drag; the handle under the panel uses 0.
    const bool lit = app.drag.split && app.drag.split->which == 2;
    drag_handle(ui, "lyrics-split-handle", r[1], true, lit, msg::PanelResizeStart{2});
    ui.begin_area("info-pane", r[2]);
    ui.end_area();
    info_card::view(app, ui, r[2]);
  } else if (app.lyrics) {
    lyrics_at(app, ui, rect);
  } else {
    ui.begin_area("info-pane", rect);
    ui.end_area();
    info_card::view(app, ui, rect);
  }
}

void standard_layout(const App& app, Ui& ui, Rect window) {
  const Rect inner = padded(window, 8.0f, 8.0f);
  const sizes::Vertical v = sizes::vertical(app);
  // The list of parts is built first and then walked with i under the same conditions. A part
  // added or removed here needs the same change below, or later panes land in the wrong rectangle.
  // With visual and panel there are seven parts, with neither just three.
  std::vector<Length> parts{Length::fixed(player_panel_height(app))};
  if (v.visual > 0.0f) {
    parts.push_back(Length::fixed(8.0f));
    parts.push_back(Length::fixed(v.visual));
  }
  // This strip is added even when the visual has no height, so its handle remains on screen.
  parts.push_back(Length::fixed(sizes::kHandleStrip));
  // A panel with less than 48 pixels of height is left out together with its handle, even if
  // lyrics or info are switched on.
  const bool panel = (app.lyrics || app.info_pane) && v.panel >= 48.0f;
  if (panel) {
    parts.push_back(Length::fixed(v.panel));
    parts.push_back(Length::fixed(sizes::kHandleStrip));
  }
  parts.push_back(Length::fill());
  const auto r = split(Axis::Column, inner, 0.0f, parts);
  std::size_t i = 0;
  player_panel_at(app, ui, r[i++]);
  if (v.visual > 0.0f) {
    // Skips the 8 pixel gap placed before the visual.
    ++i;
    visual_at(app, ui, r[i++]);
  }
  drag_handle(ui, "visual-handle", r[i++], false, app.drag.visual_height.has_value(), msg::VisualResizeStart{});
  if (panel) {
    bottom_panel(app, ui, r[i++]);
    const bool lit = app.drag.split && app.drag.split->which == 0;
    drag_handle(ui, "panel-handle", r[i++], false, lit, msg::PanelResizeStart{0});
  }
  const Length halves[] = {Length::fill(), Length::fill()};
  const auto row = split(Axis::Row, r[i], 8.0f, halves);
  tab_area(app, ui, row[0]);
  queue_at(app, ui, row[1]);
}

void compact_layout(const App& app, Ui& ui, Rect window) {
  const Rect inner = padded(window, 8.0f, 8.0f);
  // Limited to the window so the offset below cannot be negative: a panel of 60 in a height of 100
  // starts 20 down, one of 120 is cut to 100 and starts at 0.
  const float h = std::min(player_panel_height(app), inner.h);
  player_panel_at(app, ui, Rect{inner.x, inner.y + (inner.h - h) / 2.0f, inner.w, h});
}

}  // namespace

std::string downloading_text(const std::filesystem::path& path) {
  std::string name = tavro_core::text::lossy_utf8(path.filename().string());
  // "a.b.flac" is "a.b"; ".hidden" and ".." stay whole.
  const std::size_t dot = name.rfind('.');
  // The dot > 0 test keeps ".hidden"; ".." needs its own test because its last dot is at position
  // 1.
  if (dot != std::string::npos && dot > 0 && name != "..") name.resize(dot);
  return "Downloading " + name + "\xE2\x80\xA6";
}

// Finds the awaited track by id in the queue to get its path. Gives nothing without a player, when
// nothing is awaited, or when the queue has no entry with that id.
std::optional<std::string> downloading_text(const App& app) {
  if (!app.player || !app.player->waiting()) return std::nullopt;
  const auto id = app.player->waiting()->id;
  for (const auto& entry : app.player->queue().entries) {
    if (entry.id == id) return downloading_text(entry.path);
  }
  return std::nullopt;
}

float player_panel_height(const App& app) { return player_panel_height(player_panel_view(app)); }

void player_panel_at(const App& app, Ui& ui, Rect rect) {
  ui.begin_area("player-panel", rect);
  player_panel(app, ui, rect);
  ui.end_area();
}

void visual_at(const App& app, Ui& ui, Rect rect) {
  ui.begin_area("visual", rect);
  visual::widget(ui, app.visual, app.accent, rect);
  ui.end_area();
}

void lyrics_at(const App& app, Ui& ui, Rect rect) {
  // lyrics: the lyrics panel draws into "lyrics", given this rectangle's size.
  ui.begin_area("lyrics", rect);
  lyrics_view(app, ui, rect);
  ui.end_area();
}

// The whole strip takes the pointer, while the visible bar is a 2 by 40 mark in its centre: in an
// upright strip of 8 by 200 it starts 3 across and 80 down. A press sends the given message once
// and moves nothing itself.
void drag_handle(Ui& ui, std::string_view id, Rect strip, bool vertical, bool lit, LayoutMsg press) {
  const PointerEvents ev = ui.pointer_area(id, strip, vertical ? Cursor::ResizeEW : Cursor::ResizeNS);
  const float bw = vertical ? 2.0f : 40.0f;
  const float bh = vertical ? 40.0f : 2.0f;
  const Rect bar{strip.x + (strip.w - bw) / 2.0f, strip.y + (strip.h - bh) / 2.0f, bw, bh};
  ui.fill(std::string(id) + "-bar", bar, style::swatch(lit ? palette::accent : palette::line), lit);
  if (ev.pressed) emit(ui, std::move(press));
}

void view(const App& app, Ui& ui) {
  const Rect window = ui.viewport();
  if (app.compact) {
    // The compact window is too small for any dialog.
    compact_layout(app, ui, window);
    return;
  }
  // Read before drawing so the layout beneath an open dialog ignores the pointer.
  const bool overlay = overlay_kind(app) != OverlayKind::None;
  ui.block_pointer(overlay);
  if (app.card) card_layout(app, ui, window);
  else standard_layout(app, ui, window);
  // Must come before dialogs_view, or the dialogs would be blocked along with the layout.
  ui.block_pointer(false);
  dialogs_view(app, ui);
}

}  // namespace tavro::gui
