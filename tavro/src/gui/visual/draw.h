#pragma once
// The visualiser's picture as a list of shapes: a pure function of the
// state, the accent colour, the canvas size and the clock, so every style is
// checked without a window. The list's storage is the caller's and is
// reused, so a warm draw allocates nothing.

#include "gui/messages/common.h"
#include "gui/runtime/layout.h"
#include "gui/runtime/style.h"
#include "gui/visual/state.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::gui::visual {

enum class ShapeKind : std::uint8_t {
  Rect,      // rect filled with color
  Gradient,  // rect filled from color at the top to bottom at the bottom
  Polygon,   // convex polygon of points[first … first + count) filled with color
  Polyline,  // open polyline of those points stroked `width` wide in color
  Text,      // text[first … first + count) at (rect.x, rect.y), `width` its size
  Image,     // the waterfall image `image` stretched into rect
};

struct Shape {
  ShapeKind kind = ShapeKind::Rect;
  Rect rect;
  Color color;
  Color bottom;
  float width = 0.0f;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint64_t image = 0;
};

// A path of moves, lines and quadratic curves, as the curve outline is built.
struct PathCmd {
  enum class Kind : std::uint8_t { Move, Line, Quad };
  Kind kind = Kind::Move;
  Point control;
  Point to;
  friend bool operator==(const PathCmd&, const PathCmd&) = default;
};

struct PathBuilder {
  std::vector<PathCmd> cmds;
  bool open() const { return !cmds.empty(); }
  void move_to(Point p) { cmds.push_back({PathCmd::Kind::Move, {}, p}); }
  void line_to(Point p) { cmds.push_back({PathCmd::Kind::Line, {}, p}); }
  void quad_to(Point control, Point p) { cmds.push_back({PathCmd::Kind::Quad, control, p}); }
  void clear() { cmds.clear(); }
};

struct Shapes {
  std::vector<Shape> items;
  std::vector<Point> points;
  std::string text;
  // Scratch of the curve style, kept for its storage.
  PathBuilder path;
  std::vector<Point> anchors;
  std::vector<Point> outline;

  std::string_view text_of(const Shape& s) const { return std::string_view(text).substr(s.first, s.count); }
  std::span<const Point> points_of(const Shape& s) const { return std::span<const Point>(points).subspan(s.first, s.count); }
};

// The whole picture of the current style and its caption, replacing what
// `out` held. A canvas under 1 pixel either way gives no shapes.
void draw(const VisualState& state, Color accent, Size canvas, Clock::time_point now, Shapes& out);

// The caption's text at `now`: the family, or family and style for 2 s
// after a style change (and while that instant lies ahead of the clock),
// appended to `out`.
void caption(const VisualState& state, Clock::time_point now, std::string& out);

// Colour of a segment or dot at `f` of full scale: red from 0.8, yellow from
// 0.55, else green.
Color level_colour(float f);

namespace spectrum {
// The smooth outline through points[0 … end): a line (or start) at the first
// point, a quadratic curve to each midpoint with the point as control, and a
// line to the last point reached.
void curve_path(std::span<const Point> points, std::size_t end, PathBuilder& path);
}  // namespace spectrum

// The path's outline as points (quadratic curves cut into short lines),
// appended to `out`.
void flatten(const PathBuilder& path, std::vector<Point>& out);

}  // namespace tavro::gui::visual
