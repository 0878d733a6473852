/*
 * Carries requests about the window's layout and its visualiser as plain values, with no logic of
 * their own. A struct is wrapped in LayoutMsg, which dispatch() in update.cpp moves on to
 * update_layout at outer index 9. Its three drags come as a start, moves and a release; no start
 * holds a pointer position, so an origin can only come from a move.
 */
#pragma once
// Messages of one area of the window: window modes, panels, zoom and the visualiser.
// One small struct per message; the area's variant lists them in the order
// of their numbers.

#include "gui/messages/common.h"


#include <cstdint>
#include <variant>

namespace tavro::gui {
namespace msg {

struct VisualFrame {};
struct ToggleVisualFamily {};
struct NextVisualStyle {};
struct VisualResizeStart {};
struct VisualResizeMoved {
  float y = 0.0f;
};
struct VisualResizeReleased {};
struct ToggleCompact {};
struct ToggleAlwaysOnTop {};
struct TogglePanelLayout {};
// Showing the lyrics can push the visual off screen: outside compact and card modes
// visual_on_screen takes lyrics_height + 10 from the room. At window height 680 and lyrics_height
// 250 that leaves 680 - 380 - 260 = 40, under the 48 needed.
struct ToggleLyrics {};
struct ToggleInfoCard {};
struct ToggleInfoPane {};
// The step follows sizes::zoom_after: +1 from 1.0 gives 1.1, and the default 0 means back to 1.0,
// not "no change".
struct Zoom {
  std::int8_t step = 0;
};
struct ToggleCardInfo {};
struct PanelResizeStart {
  std::uint8_t grip = 0;
};
// Logical pixels: at zoom 2.0, window pixel 300 arrives as 150.
struct PanelResizeMoved {
  Point position;
};
struct PanelResizeReleased {};
struct SetPanelSide {
  std::uint8_t side = 0;
};
struct PanelSplitStart {};
struct PanelSplitMoved {
  Point position;
};
struct PanelSplitReleased {};

}  // namespace msg

using LayoutMsg = std::variant<msg::VisualFrame, msg::ToggleVisualFamily, msg::NextVisualStyle, msg::VisualResizeStart, msg::VisualResizeMoved, msg::VisualResizeReleased, msg::ToggleCompact, msg::ToggleAlwaysOnTop, msg::TogglePanelLayout, msg::ToggleLyrics, msg::ToggleInfoCard, msg::ToggleInfoPane, msg::Zoom, msg::ToggleCardInfo, msg::PanelResizeStart, msg::PanelResizeMoved, msg::PanelResizeReleased, msg::SetPanelSide, msg::PanelSplitStart, msg::PanelSplitMoved, msg::PanelSplitReleased>;

// The message number of each alternative of LayoutMsg, by index.
inline constexpr std::uint8_t kLayoutMsgNumbers[] = {141, 142, 143, 144, 145, 146, 155, 156, 157, 158, 159, 160, 161, 163, 170, 171, 172, 174, 175, 176, 177};

// AreaOf has no general definition, so looking up a struct without its specialization fails to
// compile.
template <>
struct AreaOf<msg::VisualFrame> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::ToggleVisualFamily> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::NextVisualStyle> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::VisualResizeStart> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::VisualResizeMoved> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::VisualResizeReleased> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::ToggleCompact> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::ToggleAlwaysOnTop> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::TogglePanelLayout> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::ToggleLyrics> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::ToggleInfoCard> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::ToggleInfoPane> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::Zoom> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::ToggleCardInfo> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::PanelResizeStart> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::PanelResizeMoved> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::PanelResizeReleased> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::SetPanelSide> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::PanelSplitStart> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::PanelSplitMoved> {
  using type = LayoutMsg;
};
template <>
struct AreaOf<msg::PanelSplitReleased> {
  using type = LayoutMsg;
};

}  // namespace tavro::gui
