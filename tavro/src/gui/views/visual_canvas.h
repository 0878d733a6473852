#pragma once
// The visualiser on screen: the shapes of the picture put on ImGui's draw
// list, and the panel that hosts it (a left press switches the family, a
// right press the style). Window thread only.

#include "gui/runtime/layout.h"
#include "gui/runtime/style.h"
#include "gui/visual/draw.h"

namespace tavro::gui {
class Ui;
}

namespace tavro::gui::visual {

// The state's picture in `rect` (logical pixels). Nothing under 1 pixel.
void draw_canvas(Ui& ui, const VisualState& state, Color accent, Rect rect);

// The shapes drawn with their origin at (x, y); the waterfall's texture is
// the one given (none: the image is left out).
void render_shapes(Ui& ui, const Shapes& shapes, float x, float y, std::optional<unsigned> image_texture);

// The panel: the accent box and, inside a padding of 4, the canvas under a
// pointer area with the hand cursor.
void widget(Ui& ui, const VisualState& state, Color accent, Rect rect);

}  // namespace tavro::gui::visual
