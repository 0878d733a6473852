#pragma once
// The widgets of the side tabs that the common helpers lack: sliders that
// snap to their step and reset on Ctrl+click, a pick list and a check box.
// Each records itself like the common widgets.

#include "gui/runtime/layout.h"
#include "gui/runtime/style.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavro::gui {

class Ui;

struct SliderEvents {
  std::optional<float> moved;  // a new value, on the step and in range
  bool released = false;       // the drag (or reset) after an edit ended
};

// The value on the step and in range; a value that is not finite gives min.
float snap(float value, float min, float max, float step);

// `vertical` puts max at the top. Ctrl+click gives `reset`.
SliderEvents step_slider(Ui& ui, std::string_view id, Rect rect, float value, float min, float max, float step,
                         float reset, bool vertical, Color accent);
// The index picked this frame, if any; `selected` none shows the placeholder.
std::optional<std::size_t> pick_list(Ui& ui, std::string_view id, std::span<const std::string> options,
                                     std::optional<std::size_t> selected, std::string_view placeholder, float width);
// True when toggled this frame.
bool check_box(Ui& ui, std::string_view id, std::string_view label, bool checked);
// A button of the given text size and padding, drawn in the accent style
// when selected; true when pressed.
bool pad_button(Ui& ui, std::string_view id, std::string_view label, bool enabled, bool selected, float size,
                float pad_y, float pad_x, Color accent);

}  // namespace tavro::gui
