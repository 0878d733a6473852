#pragma once
// Small pure rules the views' controls share.

#include "gui/messages/common.h"

namespace tavro::gui {

struct App;

// A list's viewport as a scroll report. `relative` is 0 … 1 of the range;
// otherwise `offset` is absolute. A non-finite offset counts as 0.
ScrollReport scroll_report(bool relative, float offset, float content_height, float visible_height);

// The bottom panel's height at the start of a drag, and its upper bound.
float bottom_panel_start_height(const App& app);
float bottom_panel_max_height(const App& app);
// The visual's height V in the normal window (0 below 48 pixels).
float visual_height(const App& app);

}  // namespace tavro::gui
