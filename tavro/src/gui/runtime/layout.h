#pragma once
// The few layout rules of our own: rows and columns of fixed, fill-portion
// and shrink lengths with spacing, and padding. Everything else is ImGui's.

#include <cstdint>
#include <span>
#include <vector>

namespace tavro::gui {

struct Rect {
  float x = 0.0f;
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  bool contains(float px, float py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Length {
  enum class Kind : std::uint8_t { Fixed, Fill, Shrink };
  Kind kind = Kind::Fill;
  float size = 0.0f;          // Fixed: the length; Shrink: the measured size
  std::uint16_t portion = 1;  // Fill

  static Length fixed(float px) { return {Kind::Fixed, px, 0}; }
  static Length fill(std::uint16_t portion = 1) { return {Kind::Fill, 0.0f, portion}; }
  static Length shrink(float measured) { return {Kind::Shrink, measured, 0}; }
};

// A fill portion as given by a float share: clamped to 0 … 65535, cut to a
// whole number, at least 1.
std::uint16_t fill_portion(float value);

enum class Axis : std::uint8_t { Row, Column };

// The children's rectangles along the axis: fixed and shrink lengths first,
// the rest shared by the fill portions; `spacing` between neighbours. Lengths
// that do not fit are cut at the end, never negative.
std::vector<Rect> split(Axis axis, Rect rect, float spacing, std::span<const Length> lengths);

Rect padded(Rect rect, float top_bottom, float left_right);

}  // namespace tavro::gui
