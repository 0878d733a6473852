#pragma once
// The EQ tab: the ten bands and the pre-amplifier, presets, the automatic
// equaliser.

#include "gui/runtime/layout.h"
#include "gui/runtime/style.h"

#include <string>

namespace tavro::gui {

struct App;
class Ui;

namespace eq_panel {
// "0" for exactly 0, else the value with its sign and one decimal.
std::string value_label(float db);
// The label's colour: muted at 0 or with the equaliser off.
Color value_color(float db, bool enabled, Color accent);
// Whether "Delete" applies: the chosen preset is one of the user's.
bool can_delete(const App& app);
}  // namespace eq_panel

void eq_view(const App& app, Ui& ui, Rect rect);

}  // namespace tavro::gui
