/*
 * Computes the window's pane sizes and turns pointer drags into new splits, heights and zoom
 * levels. The functions keep no state: a drag passes in its starting value and origin, and each
 * result is derived from those rather than from the previous step. The card functions share a 16
 * unit margin and must agree on it for a dragged edge to follow the pointer.
 */
#include "gui/app/sizes.h"

#include "gui/app/controls.h"
#include "gui/runtime/layout.h"

#include <algorithm>
#include <cmath>

namespace tavro::gui::sizes {

Vertical vertical(const App& app) {
  if (app.compact) return {};
  return Vertical{visual_height(app), bottom_panel_start_height(app)};
}

std::pair<std::uint16_t, std::uint16_t> share_portions(float share) {
  return {fill_portion(share * 1000.0f), fill_portion((1.0f - share) * 1000.0f)};
}

bool sideways(PanePosition side) { return side == PanePosition::Left || side == PanePosition::Right; }

// The minimum beats the split, and the room left beats the minimum. At the left of a 1000 wide
// window with split 0.3, d is 984 and 295.2 is raised to 330; at 300 wide, the result is cut to
// 276.
float card_extent(PanePosition side, Size window, float card_split) {
  const bool across = sideways(side);
  const float d = (across ? window.width : window.height) - 16.0f;
  const float least = across ? 330.0f : 235.0f;
  const float e = std::min(std::max(std::clamp(card_split, 0.15f, 0.85f) * d, least), d - 8.0f);
  return std::max(e, 0.0f);
}

Size card_lyrics_size(PanePosition side, Size window, float card_split, float card_vis_share) {
  float tall = window.height - 16.0f;
  if (!sideways(side)) tall *= 1.0f - card_split;
  const float h = tall * (1.0f - card_vis_share) - 10.0f;
  float w = window.width - 16.0f;
  if (sideways(side)) w = std::max(w - std::max(std::clamp(card_split, 0.15f, 0.85f) * w, 330.0f) - 8.0f, 0.0f);
  return Size{std::max(w, 0.0f), std::max(h, 0.0f)};
}

float card_split_at(PanePosition side, Point pointer, Size window) {
  const bool across = sideways(side);
  const float c = across ? pointer.x : pointer.y;
  const float d = across ? window.width : window.height;
  float f = std::clamp((c - 8.0f) / std::max(d - 16.0f, 1.0f), 0.0f, 1.0f);
  // Right and bottom panes grow towards smaller coordinates, so the fraction is mirrored: x 746 in
  // a 1000 wide window gives 0.75, or 0.25 for a right pane.
  if (side == PanePosition::Right || side == PanePosition::Bottom) f = 1.0f - f;
  return std::clamp(f, 0.15f, 0.85f);
}

std::optional<float> panel_height_at(float room, float y, float start_height, float origin_y) {
  const float h = std::min(room, y + start_height - origin_y);
  // Under 24 there is no height to give, and from 24 to 48 it snaps to 48. Starting at 100, a drag
  // up by 60 gives 48 and one by 80 gives nullopt.
  if (!(h >= 24.0f)) return std::nullopt;
  return std::max(h, 48.0f);
}

float lyrics_split_at(float x, float start_split, float origin_x, float window_width) {
  const float f = start_split + (x - origin_x) / std::max(window_width - 16.0f, 1.0f);
  return std::clamp(f, 0.2f, 0.8f);
}

float card_vis_share_at(float y, float start_share, float origin_y, Size window, PanePosition side, float card_split) {
  float s = window.height - 16.0f;
  if (!sideways(side)) s *= 1.0f - card_split;
  const float f = start_share + (y - origin_y) / std::max(s, 1.0f);
  // A share under 0.08 collapses to 0 instead of leaving a sliver.
  if (!(f >= 0.08f)) return 0.0f;
  return std::min(f, 0.85f);
}

float zoom_after(float current, int step) {
  if (step == 0) return 1.0f;
  // Rounding to a tenth keeps float error from piling up over repeated steps. Step 0 resets to
  // 1.0.
  const double next = std::round((static_cast<double>(step) * 0.1 + static_cast<double>(current)) * 10.0) / 10.0;
  return static_cast<float>(std::clamp(next, 0.7, 2.5));
}

}  // namespace tavro::gui::sizes

namespace tavro::gui {

std::string_view pane_position_word(PanePosition side) {
  switch (side) {
    // Left leaves the switch and shares the final return, which also covers a value outside the
    // enum.
    case PanePosition::Left: break;
    case PanePosition::Right: return "right";
    case PanePosition::Top: return "top";
    case PanePosition::Bottom: return "bottom";
  }
  return "left";
}

// Reverses pane_position_word; an unknown or empty word gives Left.
PanePosition pane_position_from(std::string_view word) {
  if (word == "right") return PanePosition::Right;
  if (word == "top") return PanePosition::Top;
  if (word == "bottom") return PanePosition::Bottom;
  return PanePosition::Left;
}

}  // namespace tavro::gui
