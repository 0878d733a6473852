#pragma once
// Every size rule of the window's frame as a pure function: the standard
// layout's vertical sizes, fill portions of a share, the card's extent and
// the lyrics' place beside it, the drags' arithmetic and the zoom steps. The
// views only place what these compute.

#include "gui/app/app.h"
#include "gui/messages/common.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tavro::gui::sizes {

// The standard layout's visualiser height and bottom panel height, each 0
// when not shown (under 48 pixels, or the panel is off).
struct Vertical {
  float visual = 0.0f;
  float panel = 0.0f;
};
Vertical vertical(const App& app);

// Fill portions of a share and of its rest, each out of 1000: clamped,
// cut to a whole number, at least 1.
std::pair<std::uint16_t, std::uint16_t> share_portions(float share);

bool sideways(PanePosition side);  // left or right: the card is a column beside the rest

// The card's length along the split axis for a window of the size given.
float card_extent(PanePosition side, Size window, float card_split);

// The lyrics panel's size beside the card.
Size card_lyrics_size(PanePosition side, Size window, float card_split, float card_vis_share);

// The card split for a pointer position during its drag: 0.15 … 0.85.
float card_split_at(PanePosition side, Point pointer, Size window);

// The bottom panel's height for a pointer at y during its drag; none when
// dragged below 24 pixels, which hides the panels.
std::optional<float> panel_height_at(float room, float y, float start_height, float origin_y);

// The lyrics' share for a pointer at x during the split drag: 0.2 … 0.8.
float lyrics_split_at(float x, float start_split, float origin_x, float window_width);

// The visual's share of the card's other side for a pointer at y: 0 below
// 0.08, at most 0.85.
float card_vis_share_at(float y, float start_share, float origin_y, Size window, PanePosition side, float card_split);

// The zoom after a step (+1 in, -1 out, 0 back to 1.0): on the 0.1 grid,
// 0.7 … 2.5, computed in double so ten steps from 1.0 land on 2.0 exactly.
float zoom_after(float current, int step);

// The strip a drag handle takes across the layout.
inline constexpr float kHandleStrip = 10.0f;
inline constexpr float kSplitStrip = 8.0f;

}  // namespace tavro::gui::sizes

namespace tavro::gui {

// The session's words for the card's side; any other word is the left.
std::string_view pane_position_word(PanePosition side);
PanePosition pane_position_from(std::string_view word);

}  // namespace tavro::gui
