#pragma once
// The five transport icons as shapes: filled rectangles and triangles in
// fractions of the shorter side, from the canvas's top-left corner.

#include <cstdint>
#include <vector>

namespace tavro::gui::icons {

enum class Icon : std::uint8_t { Previous = 0, Play = 1, Pause = 2, Stop = 3, Next = 4 };

struct Shape {
  bool triangle = false;
  float pts[6] = {};  // rect: x, y, w, h; triangle: three corners
};

// A kind value outside 1 … 4 is Previous.
Icon icon_of(int kind);

// The closed triangle (left·s, 0.15·s), (tip·s, 0.5·s), (left·s, 0.85·s).
Shape path(float left, float tip, float s);

// The shapes of the icon on a canvas of w × h, in pixels from its corner, in
// drawing order; nothing under 1 pixel either way.
std::vector<Shape> shapes(Icon icon, float w, float h);

}  // namespace tavro::gui::icons
