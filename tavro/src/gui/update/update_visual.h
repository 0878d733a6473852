#pragma once
// The layout arms of the visualiser: visual frames, the family and style
// switches and the drag of its height. The layout area's update hands these
// six messages here.

#include "gui/app/update_areas.h"
#include "gui/messages/layout.h"

namespace tavro::gui {

struct App;

// VisualFrame, ToggleVisualFamily, NextVisualStyle and VisualResizeStart,
// Moved and Released; any other layout message changes nothing.
ArmResult update_visual(App& app, LayoutMsg&& message);

}  // namespace tavro::gui
