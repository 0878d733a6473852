/*
 * Builds each icon from fractions that rect() and path() multiply by the canvas's shorter side, so
 * its proportions hold on an oblong canvas.
 */
#include "gui/runtime/icons.h"

#include <algorithm>

namespace tavro::gui::icons {

namespace {

Shape rect(float x, float y, float w, float h, float s) { return Shape{false, {x * s, y * s, w * s, h * s, 0, 0}}; }

}  // namespace

Icon icon_of(int kind) { return (kind >= 1 && kind <= 4) ? static_cast<Icon>(kind) : Icon::Previous; }

Shape path(float left, float tip, float s) {
  return Shape{true, {left * s, 0.15f * s, tip * s, 0.5f * s, left * s, 0.85f * s}};
}

std::vector<Shape> shapes(Icon icon, float w, float h) {
  // Written as negations so that a NaN side also gives no shapes.
  if (!(w >= 1.0f) || !(h >= 1.0f)) return {};
  const float s = std::min(w, h);
  switch (icon) {
    // The bar ends at 0.17 + 0.13 = 0.30, where the triangle's tip touches it.
    case Icon::Previous: return {rect(0.17f, 0.15f, 0.13f, 0.70f, s), path(0.85f, 0.30f, s)};
    case Icon::Play: return {path(0.22f, 0.85f, s)};
    case Icon::Pause: return {rect(0.22f, 0.15f, 0.20f, 0.70f, s), rect(0.58f, 0.15f, 0.20f, 0.70f, s)};
    case Icon::Stop: return {rect(0.20f, 0.20f, 0.60f, 0.60f, s)};
    case Icon::Next: return {path(0.15f, 0.70f, s), rect(0.70f, 0.15f, 0.13f, 0.70f, s)};
  }
  return {};
}

}  // namespace tavro::gui::icons
