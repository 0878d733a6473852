/*
 * Turns the visualiser's state into a list of shapes for one canvas size. draw empties the list,
 * hands it to one style function chosen by family and style number, and adds the caption last. Bar
 * styles take their places from for_each_bar and scope styles cut samples with columns; both
 * append through Painter, which keeps text and points in shared pools and index ranges in the
 * shapes. Shapes are appended from back to front, so grids and glows come before what lies over
 * them. The curve style also uses the list's scratch vectors, which it clears itself.
 */
#include "gui/visual/draw.h"

#include "base/numbers.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tavro::gui::visual {

namespace {

namespace analysis = tavro_core::analysis;
using tavro_core::base::sat_cast;

constexpr Color kLevelRed = rgb(255, 59, 59);
constexpr Color kLevelYellow = rgb(255, 229, 59);
constexpr Color kLevelGreen = rgb(57, 255, 90);
constexpr Color kAnalyserBlue = rgb(111, 211, 255);
constexpr Color kPhosphorGreen = rgb(124, 255, 138);
constexpr Color kLeftBlue = rgb(79, 195, 247);
constexpr Color kRightPink = rgb(255, 110, 154);
constexpr Color kVectorGreen = rgb(124, 255, 178);
constexpr Color kCaptionGrey = rgb(138, 143, 152);

constexpr float kCaptionSize = 10.0f;
constexpr auto kCaptionTime = std::chrono::seconds(2);
// Each step of a curve becomes a fill quad in the curve style, so a higher count is smoother but
// adds shapes for each band.
constexpr int kQuadSteps = 6;

struct Stop {
  float offset;
  Color color;
};

// A vertical linear gradient over the canvas: offset 0 at the top, or at
// the bottom when `upward`.
struct Gradient {
  std::array<Stop, 4> stops;
  std::size_t count;
  bool upward;

  // Offsets outside the stops take the nearest end colour. Reaching stop k means the offset has
  // passed stop k - 1, so the divisor is above zero. In kNeon, offset 0.25 lies halfway between
  // the first two stops and mixes their colours equally.
  Color at(float offset) const {
    if (offset <= stops[0].offset) return stops[0].color;
    for (std::size_t k = 1; k < count; ++k) {
      if (offset <= stops[k].offset) {
        const Stop& a = stops[k - 1];
        const Stop& b = stops[k];
        const float t = (offset - a.offset) / (b.offset - a.offset);
        return Color{a.color.r + (b.color.r - a.color.r) * t, a.color.g + (b.color.g - a.color.g) * t,
                     a.color.b + (b.color.b - a.color.b) * t, a.color.a + (b.color.a - a.color.a) * t};
      }
    }
    return stops[count - 1].color;
  }
};

const Gradient kFire{{{{0.0f, rgb(122, 0, 0)}, {0.45f, rgb(255, 69, 0)}, {0.75f, rgb(255, 165, 0)}, {1.0f, rgb(255, 243, 176)}}},
                     4,
                     true};
const Gradient kNeon{{{{0.0f, rgb(255, 43, 214)}, {0.5f, rgb(0, 229, 255)}, {1.0f, rgb(255, 43, 214)}}}, 3, false};
const Gradient kEnvelope{{{{0.0f, rgb(179, 136, 255)}, {0.5f, rgb(79, 195, 247)}, {1.0f, rgb(179, 136, 255)}}}, 3, false};

// Appends shapes in canvas pixels, with y growing downwards from the top edge. It borrows the
// list, so it must not outlive it. draw makes one only after checking that W and H are finite and
// at least 1, which the divisions by H rely on.
struct Painter {
  Shapes& out;
  float W;
  float H;

  void rect(float x, float y, float w, float h, Color c) {
    out.items.push_back(Shape{ShapeKind::Rect, Rect{x, y, w, h}, c, {}, 0.0f, 0, 0, 0});
  }
  void line_h(float y, Color c) { rect(0.0f, y, W, 1.0f, c); }

  // One rect per stop interval the bar crosses, each with the gradient's
  // colours at its own top and bottom: exact for a linear gradient.
  void gradient_rect(float x, float y, float w, float h, const Gradient& g) {
    auto offset_of = [&](float py) { return g.upward ? (H - py) / H : py / H; };
    // The stops' heights from the top down: the stops run the other way
    // when the gradient rises.
    std::array<float, 6> cuts{};
    std::size_t n = 0;
    // The array has room for both ends of the bar and four stops; a gradient with more stops needs
    // a larger one.
    cuts[n++] = y;
    for (std::size_t k = 0; k < g.count; ++k) {
      const float o = g.stops[g.upward ? g.count - 1 - k : k].offset;
      // With H = 100, a kFire bar from 40 down to 100 has only the 0.45 stop inside it, at 55.
      // That gives two rects, 40 to 55 and 55 to 100, and the top one starts at offset 0.6,
      // halfway between orange-red and orange.
      const float sy = g.upward ? H - H * o : H * o;
      // Strict on both sides, so a stop exactly on the bar's edge adds no empty slice.
      if (sy > y && sy < y + h) cuts[n++] = sy;
    }
    cuts[n++] = y + h;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const float top = cuts[i];
      const float bottom = cuts[i + 1];
      // Written so that a NaN height is skipped as well as an empty one.
      if (!(bottom > top)) continue;
      out.items.push_back(Shape{ShapeKind::Gradient, Rect{x, top, w, bottom - top}, g.at(offset_of(top)),
                                g.at(offset_of(bottom)), 0.0f, 0, 0, 0});
    }
  }

  void text(float x, float y, float size, Color c, std::string_view s) {
    // The start is taken before the append. Shapes hold positions rather than pointers because the
    // pool may move when it grows; the count is in bytes, not characters.
    const auto first = static_cast<std::uint32_t>(out.text.size());
    out.text.append(s);
    out.items.push_back(Shape{ShapeKind::Text, Rect{x, y, 0.0f, 0.0f}, c, {}, size, first,
                              static_cast<std::uint32_t>(s.size()), 0});
  }

  void polyline(std::span<const Point> pts, float width, Color c) {
    const auto first = static_cast<std::uint32_t>(out.points.size());
    out.points.insert(out.points.end(), pts.begin(), pts.end());
    out.items.push_back(
        Shape{ShapeKind::Polyline, {}, c, {}, width, first, static_cast<std::uint32_t>(pts.size()), 0});
  }

  void polygon(std::initializer_list<Point> pts, Color c) {
    const auto first = static_cast<std::uint32_t>(out.points.size());
    out.points.insert(out.points.end(), pts.begin(), pts.end());
    out.items.push_back(Shape{ShapeKind::Polygon, {}, c, {}, 0.0f, first, static_cast<std::uint32_t>(pts.size()), 0});
  }
};

// ---- spectrum ----

// Each band with a level that is a number, at its place in the bar layout:
// bar width bw = max((W − gap·(n − 1)) / n, 1), bar i at i·(bw + gap).
// `fn(x, bw, level, peak)`.
template <typename Fn>
void for_each_bar(const Painter& p, const analysis::SpectrumAnalyser& a, float gap, Fn&& fn) {
  const std::size_t n = a.bars.size();
  if (n == 0) return;
  const float nf = static_cast<float>(n);
  // With W = 198, 50 bars and a gap of 2, the gaps take 98 and each bar is 2 wide. When the gaps
  // alone use up the width, the result would be zero or negative, and the floor of 1 keeps the
  // bars drawable.
  const float bw = std::max((p.W - gap * (nf - 1.0f)) / nf, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float level = a.bars[i];
    if (!std::isfinite(level)) continue;
    // A missing or non-finite peak becomes 0, which the styles that show peaks take as no peak.
    const float peak = i < a.peaks.size() && std::isfinite(a.peaks[i]) ? a.peaks[i] : 0.0f;
    fn(static_cast<float>(i) * (bw + gap), bw, level, peak);
  }
}

void spectrum_amber(Painter& p, const analysis::SpectrumAnalyser& a, Color accent) {
  const Color cap = rgb(230, 230, 230, 0.8f);
  for_each_bar(p, a, 2.0f, [&](float x, float bw, float level, float peak) {
    const float h = p.H * level;
    if (h >= 1.0f) p.rect(x, p.H - h, bw, h, accent);
    // The cap's top stays at least 2 pixels above the bottom edge so that a low peak shows whole:
    // with H = 100, a peak of 0.01 is drawn at 98, not 99.
    if (peak > 0.0f) p.rect(x, std::min(p.H - 2.0f, p.H - p.H * peak), bw, 2.0f, cap);
  });
}

void spectrum_led(Painter& p, const analysis::SpectrumAnalyser& a) {
  // Aims at one segment for each 6 pixels, within 6 and 40. H = 120 gives 20 segments with a pitch
  // of 6 and 4 lit pixels each; H = 300 stops at 40 segments with a pitch of 7.5.
  const int S = std::clamp(sat_cast<int>(std::floor(p.H / 6.0f)), 6, 40);
  const float pitch = p.H / static_cast<float>(S);
  const float seg = std::max(pitch - 2.0f, 1.0f);
  for_each_bar(p, a, 3.0f, [&](float x, float bw, float level, float peak) {
    const int lit = sat_cast<int>(std::round(static_cast<float>(S) * level));
    // Counts from 1, so 0 means no peak and the peak's own segment has index top - 1.
    const int top = sat_cast<int>(std::round(static_cast<float>(S) * peak));
    for (int j = 0; j < S; ++j) {
      // The colour comes from the segment's centre, not from the bar's level. Of 20 segments,
      // index 15 is at 0.775 and yellow, index 16 at 0.825 and red.
      const Color c = level_colour((static_cast<float>(j) + 0.5f) / static_cast<float>(S));
      const bool on = j < lit || (top >= 1 && j == top - 1);
      // One pixel is left free above and one below, as the segment is normally 2 shorter than the
      // pitch. Unlit segments are drawn too, faintly, so the whole ladder stays visible.
      p.rect(x, p.H - pitch * static_cast<float>(j + 1) + 1.0f, bw, seg, on ? c : with_alpha(c, 0.08f));
    }
  });
}

void spectrum_fire(Painter& p, const analysis::SpectrumAnalyser& a) {
  for_each_bar(p, a, 2.0f, [&](float x, float bw, float level, float) {
    const float h = p.H * level;
    if (h < 1.0f) return;
    // The glow reaches 4 pixels above and below the bar's top and 2 beyond each side. It goes
    // first so that the bar covers its lower middle.
    p.rect(x - 2.0f, p.H - h - 4.0f, bw + 4.0f, 8.0f, rgb(255, 160, 64, 0.15f));
    // The gradient spans the canvas, not the bar: a low bar shows only the dark end and the pale
    // colours appear near the top.
    p.gradient_rect(x, p.H - h, bw, h, kFire);
    p.rect(x, p.H - h, bw, std::min(h, 2.0f), rgb(255, 224, 160, 0.9f));
  });
}

void spectrum_neon(Painter& p, const analysis::SpectrumAnalyser& a) {
  p.rect(0.0f, p.H / 2.0f - 0.5f, p.W, 1.0f, rgb(0, 229, 255, 0.35f));
  for_each_bar(p, a, 2.0f, [&](float x, float bw, float level, float) {
    const float half = p.H / 2.0f * level;
    // The bar grows equally both ways from the middle, so half a pixel each way is the least that
    // gives a full pixel. With H = 100, a level of 0.5 covers 25 to 75.
    if (half >= 0.5f) p.gradient_rect(x, p.H / 2.0f - half, bw, 2.0f * half, kNeon);
  });
}

void spectrum_curve(Painter& p, const analysis::SpectrumAnalyser& a, std::uint32_t rate) {
  const Color grid = with_alpha(kAnalyserBlue, 0.08f);
  for (int k = 1; k <= 6; ++k) p.line_h(p.H * static_cast<float>(k) / 7.0f, grid);
  // Without a sample rate the frequencies have no place on the axis, so the marks are left out
  // while the curve is still drawn.
  if (rate > 0) {
    struct Mark {
      float hz;
      std::string_view label;
    };
    constexpr Mark marks[] = {{50, {}},    {100, "100"}, {200, {}},  {500, {}},
                              {1000, "1k"}, {2000, {}},   {5000, {}}, {10000, "10k"}};
    for (const Mark& m : marks) {
      const float x = p.W * analysis::band_position(m.hz, rate);
      p.rect(x, 0.0f, 1.0f, p.H, grid);
      if (!m.label.empty()) p.text(x + 3.0f, p.H - 12.0f, 9.0f, with_alpha(kAnalyserBlue, 0.45f), m.label);
    }
  }
  const std::size_t n = a.bars.size();
  if (n == 0) return;
  auto& anchors = p.out.anchors;
  anchors.clear();
  for (std::size_t i = 0; i < n; ++i) {
    // A level that is no number lies on the floor rather than break the curve.
    const float level = std::isfinite(a.bars[i]) ? a.bars[i] : 0.0f;
    // Each anchor sits at the centre of its band: with 4 bands and W = 100 the anchors are at
    // 12.5, 37.5, 62.5 and 87.5. The stretches out to both edges are added by the line_to and
    // move_to calls around curve_path.
    anchors.push_back(Point{p.W * (static_cast<float>(i) + 0.5f) / static_cast<float>(n), p.H - p.H * level});
  }
  const float last_y = anchors.back().y;

  // The area under the curve is not convex: one quad per flattened segment
  // down to the bottom edge.
  PathBuilder& path = p.out.path;
  path.clear();
  path.move_to(Point{0.0f, p.H});
  // The path is already open here, so curve_path joins on with a line from the bottom left corner
  // instead of starting afresh.
  spectrum::curve_path(anchors, n, path);
  path.line_to(Point{p.W, last_y});
  path.line_to(Point{p.W, p.H});
  auto& edge = p.out.outline;
  // flatten appends, so the old outline has to go first. The outline is a separate vector from the
  // shapes' points: polygon grows those while this loop reads the edge.
  edge.clear();
  flatten(path, edge);
  const Color fill = with_alpha(kAnalyserBlue, 0.18f);
  for (std::size_t i = 0; i + 1 < edge.size(); ++i) {
    const Point u = edge[i];
    const Point v = edge[i + 1];
    // The closing side at x = W goes straight down and has no width, so it would give an empty
    // quad.
    if (!(v.x > u.x)) continue;
    p.polygon({u, v, Point{v.x, p.H}, Point{u.x, p.H}}, fill);
  }

  path.clear();
  // The stroke takes a second path through the same anchors. It starts at the left edge at the
  // first band's height and ends at the last band's, so no line runs down the sides or along the
  // bottom.
  path.move_to(Point{0.0f, anchors.front().y});
  spectrum::curve_path(anchors, n, path);
  path.line_to(Point{p.W, last_y});
  edge.clear();
  flatten(path, edge);
  p.polyline(edge, 1.5f, kAnalyserBlue);
}

void spectrum_waterfall(Painter& p, const VisualState& s) {
  // The id is set once the first row has been built into an image; until then the picture is the
  // caption alone. The shape carries the id, and the pixels stay in the state.
  if (!s.waterfall_id) return;
  p.out.items.push_back(Shape{ShapeKind::Image, Rect{0.0f, 0.0f, p.W, p.H}, Color{1, 1, 1, 1}, {}, 0.0f, 0, 0,
                              *s.waterfall_id});
}

// ---- scope ----

struct Column {
  float min;
  float max;
};

// Cuts N values into floor(max(W / step, 1)) columns that share one sample
// with their neighbour; NaN samples count for neither end. `fn(k, column)`
// runs for each column with at least one number.
template <typename Value, typename Fn>
void columns(std::size_t N, float W, float step, Value&& value, Fn&& fn) {
  if (N == 0) return;
  const std::size_t C = sat_cast<std::size_t>(std::floor(std::max(W / step, 1.0f)));
  for (std::size_t k = 0; k < C; ++k) {
    const std::size_t a = N * k / C;
    // With 1000 samples and 300 columns, column 1 has a = 3 and b = 6 and reads samples 2 to 5;
    // sample 2 also belongs to column 0. The shared sample makes neighbouring ranges meet, so a
    // steep wave leaves no gap between columns.
    const std::size_t b = N * (k + 1) / C;
    const std::size_t lo = a == 0 ? 0 : a - 1;
    // With fewer samples than columns a and b can be equal; a + 1 then still gives the column one
    // sample, repeated across neighbours.
    const std::size_t hi = std::min(N, std::max(b, a + 1));
    // fmin and fmax ignore a NaN when the other value is a number, so the first real sample
    // replaces this start. Still NaN after the loop means the column had no number.
    float mn = std::nanf("");
    float mx = std::nanf("");
    for (std::size_t i = lo; i < hi; ++i) {
      const float v = value(i);
      mn = std::fmin(mn, v);
      mx = std::fmax(mx, v);
    }
    if (std::isnan(mn) || std::isnan(mx)) continue;
    fn(k, Column{mn, mx});
  }
}

// Averages the channels on the fly, without a buffer, as far as the shorter one goes. It borrows
// the block, so it must not outlive it. A NaN in either channel makes the average NaN.
struct Mono {
  const ScopeBlock& b;
  std::size_t size() const { return std::min(b.left.size(), b.right.size()); }
  float operator()(std::size_t i) const { return (b.left[i] + b.right[i]) / 2.0f; }
};

struct Placing {
  float cy;
  float scale;
  // Positive samples go up, hence the minus. With cy = 50 and scale = 45, a sample of 0.5 lands at
  // 27.5, and one of 2 is held at 5.
  float y(float v) const { return cy - scale * std::clamp(v, -1.0f, 1.0f); }
};

void column_rect(Painter& p, const Placing& at, float x, float w, Column c, Color colour) {
  const float top = at.y(c.max);
  const float bottom = at.y(c.min);
  // The least height of 1 keeps silence visible as a flat line.
  p.rect(x, top, w, std::max(1.0f, bottom - top), colour);
}

void scope_amber(Painter& p, const VisualState& s, Color accent) {
  p.line_h(p.H / 2.0f, with_alpha(accent, 0.2f));
  if (s.scope_history.empty()) return;
  const Mono m{s.scope_history.back()};
  const Placing at{p.H / 2.0f, p.H / 2.0f};
  columns(m.size(), p.W, 1.0f, m, [&](std::size_t k, Column c) {
    column_rect(p, at, static_cast<float>(k), 1.0f, c, accent);
  });
}

void scope_phosphor(Painter& p, const VisualState& s) {
  const Color grid = with_alpha(kPhosphorGreen, 0.08f);
  for (int k = 1; k <= 9; ++k) p.rect(p.W * static_cast<float>(k) / 10.0f, 0.0f, 1.0f, p.H, grid);
  for (int k = 1; k <= 7; ++k) p.line_h(p.H * static_cast<float>(k) / 8.0f, grid);
  p.line_h(p.H / 2.0f, with_alpha(kPhosphorGreen, 0.18f));
  const Placing at{p.H / 2.0f, 0.9f * p.H / 2.0f};
  const std::size_t blocks = s.scope_history.size();
  for (std::size_t i = 0; i < blocks; ++i) {
    const Mono m{s.scope_history[i]};
    if (i + 1 < blocks) {
      // Blocks are drawn in history order with rising opacity, 0.05 for the first and 0.1 for the
      // next, so the trail fades with age. Its columns are 2 wide, which halves the number of
      // rects.
      const Color c = with_alpha(kPhosphorGreen, 0.05f * static_cast<float>(i + 1));
      columns(m.size(), p.W, 2.0f, m, [&](std::size_t k, Column col) {
        column_rect(p, at, 2.0f * static_cast<float>(k), 2.0f, col, c);
      });
    } else {
      const Color glow = with_alpha(kPhosphorGreen, 0.12f);
      columns(m.size(), p.W, 1.0f, m, [&](std::size_t k, Column col) {
        const float x = static_cast<float>(k);
        const float top = at.y(col.max);
        const float bottom = at.y(col.min);
        // The glow adds 2 pixels on each side of the 1.5 wide column, hence 5.5, and goes under
        // it.
        p.rect(x - 2.0f, top - 2.0f, 5.5f, bottom - top + 4.0f, glow);
        column_rect(p, at, x, 1.5f, col, kPhosphorGreen);
      });
    }
  }
}

void scope_dots(Painter& p, const VisualState& s) {
  if (s.scope_history.empty()) return;
  const Mono m{s.scope_history.back()};
  columns(m.size(), p.W, 3.0f, m, [&](std::size_t k, Column c) {
    const float v = std::clamp((c.min + c.max) / 2.0f, -1.0f, 1.0f);
    // Subtracting 1.25 centres the 2.5 pixel dot on the column's middle value. The colour follows
    // the distance from the centre line, so -0.6 is yellow just as 0.6 is.
    p.rect(3.0f * static_cast<float>(k), p.H / 2.0f - 0.9f * (p.H / 2.0f) * v - 1.25f, 2.5f, 2.5f,
           level_colour(std::fabs(v)));
  });
}

void scope_envelope(Painter& p, const VisualState& s) {
  if (s.scope_history.empty()) return;
  const Mono m{s.scope_history.back()};
  const float half = 0.95f * (p.H / 2.0f);
  columns(m.size(), p.W, 2.0f, m, [&](std::size_t k, Column c) {
    // Forcing the range to include 0 ties each column to the centre line: samples from 0.2 to 0.6
    // are filled from 0 to 0.6, giving a solid body instead of a trace.
    const float lo = std::clamp(c.min, -1.0f, 0.0f);
    const float hi = std::clamp(c.max, 0.0f, 1.0f);
    p.gradient_rect(2.0f * static_cast<float>(k), p.H / 2.0f - half * hi, 2.0f, std::max(1.0f, half * (hi - lo)),
                    kEnvelope);
  });
}

void scope_split(Painter& p, const VisualState& s) {
  p.line_h(p.H / 2.0f, rgb(255, 255, 255, 0.08f));
  p.line_h(p.H / 4.0f, with_alpha(kLeftBlue, 0.15f));
  p.line_h(3.0f * p.H / 4.0f, with_alpha(kRightPink, 0.15f));
  p.text(p.W - 10.0f, 0.0f, 10.0f, kLeftBlue, "L");
  p.text(p.W - 10.0f, p.H / 2.0f, 10.0f, kRightPink, "R");
  if (s.scope_history.empty()) return;
  const ScopeBlock& b = s.scope_history.back();
  // Each channel has half the height and swings over 0.9 of it. With H = 200 the left one stays
  // within 5 to 95 and the right one within 105 to 195, so they never cross the divider.
  const Placing left{p.H / 4.0f, 0.9f * p.H / 4.0f};
  const Placing right{3.0f * p.H / 4.0f, 0.9f * p.H / 4.0f};
  columns(b.left.size(), p.W, 1.0f, [&](std::size_t i) { return b.left[i]; },
          [&](std::size_t k, Column c) { column_rect(p, left, static_cast<float>(k), 1.0f, c, kLeftBlue); });
  columns(b.right.size(), p.W, 1.0f, [&](std::size_t i) { return b.right[i]; },
          [&](std::size_t k, Column c) { column_rect(p, right, static_cast<float>(k), 1.0f, c, kRightPink); });
}

void scope_vector(Painter& p, const VisualState& s) {
  const float side = std::min(p.W, p.H);
  const float half = side / 2.0f;
  const float cx = p.W / 2.0f;
  const float cy = p.H / 2.0f;
  const Color faint = with_alpha(kVectorGreen, 0.12f);
  p.rect(cx, cy - half, 1.0f, side, faint);
  const Point d1[] = {{cx + half, cy - half}, {cx - half, cy + half}};
  const Point d2[] = {{cx - half, cy - half}, {cx + half, cy + half}};
  p.polyline(d1, 1.0f, faint);
  p.polyline(d2, 1.0f, faint);
  p.text(cx - half + 2.0f, cy - half, 10.0f, faint, "L");
  p.text(cx + half - 10.0f, cy - half, 10.0f, faint, "R");
  const std::size_t blocks = s.scope_history.size();
  for (std::size_t i = 0; i < blocks; ++i) {
    const ScopeBlock& b = s.scope_history[i];
    const Color c = with_alpha(kVectorGreen, i + 1 < blocks ? 0.12f * static_cast<float>(i + 1) : 0.7f);
    const std::size_t n = std::min(b.left.size(), b.right.size());
    // Takes every second pair, which halves the dots for each block.
    for (std::size_t j = 0; j < n; j += 2) {
      const float l = b.left[j];
      const float r = b.right[j];
      if (std::isnan(l) || std::isnan(r)) continue;
      const float lc = std::clamp(l, -1.0f, 1.0f);
      const float rc = std::clamp(r, -1.0f, 1.0f);
      // Turns the left and right axes by 45 degrees. Equal channels give a vertical line; left
      // alone at 1 lands halfway to the L corner; opposite channels spread sideways. Halving the
      // sum and difference keeps full scale inside the square, and 0.75 centres the dot.
      p.rect(cx + half * (rc - lc) / 2.0f - 0.75f, cy - half * (lc + rc) / 2.0f - 0.75f, 1.5f, 1.5f, c);
    }
  }
}

}  // namespace

Color level_colour(float f) {
  if (f >= 0.8f) return kLevelRed;
  if (f >= 0.55f) return kLevelYellow;
  return kLevelGreen;
}

void caption(const VisualState& s, Clock::time_point now, std::string& out) {
  out.append(family_caption(s.family));
  if (s.style_changed_at && (*s.style_changed_at > now || now - *s.style_changed_at < kCaptionTime)) {
    out.append(" \xC2\xB7 ");
    out.append(style_caption(s.family, s.style()));
  }
}

void draw(const VisualState& s, Color accent, Size canvas, Clock::time_point now, Shapes& out) {
  // Cleared before the size check, so a canvas that is too small leaves an empty list and not the
  // previous picture. Clearing keeps the storage for the next draw.
  out.items.clear();
  out.points.clear();
  out.text.clear();
  const float W = canvas.width;
  const float H = canvas.height;
  // Also false for NaN sizes.
  if (!(W >= 1.0f && H >= 1.0f) || !std::isfinite(W) || !std::isfinite(H)) return;
  Painter p{out, W, H};
  if (s.family == Family::Spectrum) {
    // The remainder wraps a style number beyond the last. The case order must match the caption
    // and word tables in state.cpp, or a style would appear under another's name.
    switch (s.spectrum_style % kStyles) {
      case 0: spectrum_amber(p, s.analyser, accent); break;
      case 1: spectrum_led(p, s.analyser); break;
      case 2: spectrum_fire(p, s.analyser); break;
      case 3: spectrum_neon(p, s.analyser); break;
      case 4: spectrum_curve(p, s.analyser, s.sample_rate); break;
      case 5: spectrum_waterfall(p, s); break;
    }
  } else {
    switch (s.scope_style % kStyles) {
      case 0: scope_amber(p, s, accent); break;
      case 1: scope_phosphor(p, s); break;
      case 2: scope_dots(p, s); break;
      case 3: scope_envelope(p, s); break;
      case 4: scope_split(p, s); break;
      case 5: scope_vector(p, s); break;
    }
  }
  // The caption is built in place at the end of the text pool.
  const auto first = static_cast<std::uint32_t>(out.text.size());
  caption(s, now, out.text);
  out.items.push_back(Shape{ShapeKind::Text, Rect{2.0f, 0.0f, 0.0f, 0.0f}, kCaptionGrey, {}, kCaptionSize, first,
                            static_cast<std::uint32_t>(out.text.size() - first), 0});
}

namespace spectrum {

void curve_path(std::span<const Point> points, std::size_t end, PathBuilder& path) {
  if (points.empty()) return;
  // An end of 0 counts as 1 and one past the points is cut to their number, so the last access
  // below stays in range.
  const std::size_t n = std::clamp<std::size_t>(end, 1, points.size());
  if (path.open()) path.line_to(points[0]);
  else path.move_to(points[0]);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Point a = points[i];
    const Point b = points[i + 1];
    // For (0,0), (10,10), (20,0) the curves end at (5,5) and (15,5), with the middle point as the
    // second one's control. The curve peaks at 7.5, not 10: inner points pull it without being
    // touched, and the joins at the midpoints are smooth.
    path.quad_to(a, Point{(a.x + b.x) / 2.0f, (a.y + b.y) / 2.0f});
  }
  path.line_to(points[n - 1]);
}

}  // namespace spectrum

// A command stores only where it ends, so `at` carries the start of the next one and must be
// updated after each kind.
void flatten(const PathBuilder& path, std::vector<Point>& out) {
  Point at{};
  for (const PathCmd& c : path.cmds) {
    switch (c.kind) {
      case PathCmd::Kind::Move:
      case PathCmd::Kind::Line:
        out.push_back(c.to);
        break;
      case PathCmd::Kind::Quad:
        // Starts at 1 because the curve's first point is already in the list; the last step has t
        // = 1 and lands on the curve's end.
        for (int k = 1; k <= kQuadSteps; ++k) {
          const float t = static_cast<float>(k) / kQuadSteps;
          const float u = 1.0f - t;
          out.push_back(Point{u * u * at.x + 2.0f * u * t * c.control.x + t * t * c.to.x,
                              u * u * at.y + 2.0f * u * t * c.control.y + t * t * c.to.y});
        }
        break;
    }
    at = c.to;
  }
}

}  // namespace tavro::gui::visual
