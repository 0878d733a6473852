/*
 * Places children along a row or column in two passes: split() first sums the fixed sizes and fill
 * portions, then sets each child after the one before.
 */
#include "gui/runtime/layout.h"

#include <algorithm>
#include <cmath>

namespace tavro::gui {

std::uint16_t fill_portion(float value) {
  if (!(value > 0.0f)) return 1;  // also NaN
  // Limited before the cast, since converting a float out of range is undefined.
  const float clamped = std::min(value, 65535.0f);
  return std::max<std::uint16_t>(1, static_cast<std::uint16_t>(clamped));
}

std::vector<Rect> split(Axis axis, Rect rect, float spacing, std::span<const Length> lengths) {
  std::vector<Rect> out;
  out.reserve(lengths.size());
  const float total = axis == Axis::Row ? rect.w : rect.h;
  float fixed = 0.0f;
  std::uint32_t portions = 0;
  for (const Length& l : lengths) {
    if (l.kind == Length::Kind::Fill) portions += l.portion;
    else fixed += std::max(0.0f, l.size);
  }
  const float gaps = lengths.empty() ? 0.0f : spacing * static_cast<float>(lengths.size() - 1);
  // For example, 110 wide with spacing 10 and lengths fixed 30, fill 1, fill 2: 60 is free, giving
  // widths 30, 20, 40 at 0, 40, 70.
  const float free = std::max(0.0f, total - fixed - gaps);
  float at = 0.0f;
  for (const Length& l : lengths) {
    float size = l.kind == Length::Kind::Fill
                     ? (portions ? free * static_cast<float>(l.portion) / static_cast<float>(portions) : 0.0f)
                     : std::max(0.0f, l.size);
    size = std::clamp(size, 0.0f, std::max(0.0f, total - at));
    if (axis == Axis::Row) out.push_back(Rect{rect.x + at, rect.y, size, rect.h});
    else out.push_back(Rect{rect.x, rect.y + at, rect.w, size});
    // Held at the end, so children past it get size zero there.
    at = std::min(total, at + size + spacing);
  }
  return out;
}

Rect padded(Rect rect, float top_bottom, float left_right) {
  const float w = std::max(0.0f, rect.w - 2.0f * left_right);
  const float h = std::max(0.0f, rect.h - 2.0f * top_bottom);
  // Padding over half the side leaves an empty rectangle at the middle.
  return Rect{rect.x + std::min(left_right, rect.w / 2.0f), rect.y + std::min(top_bottom, rect.h / 2.0f), w, h};
}

}  // namespace tavro::gui
