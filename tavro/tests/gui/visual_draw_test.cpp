// The visualiser's picture as shapes, style by style, on fixed states.

#include "gui/visual/draw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tavro::gui::visual {
namespace {

namespace analysis = tavro_core::analysis;
using namespace std::chrono_literals;

constexpr Color kAccent = rgb(255, 176, 0);
// A fixed time well past the clock's epoch, so the tests can step back from it and results don't
// depend on when they run.
const Clock::time_point kNow = Clock::time_point{} + 1000s;
const float kNaN = std::nanf("");

// Builds the analyser for the right number of bands, then overwrites its levels. Peaks left out
// become one 0 per bar, which keeps the two vectors the same length and draws no caps.
VisualState spectrum_state(std::uint8_t style, std::vector<float> bars, std::vector<float> peaks = {}) {
  VisualState s;
  s.spectrum_style = style;
  s.analyser = analysis::spectrum_new(bars.size());
  s.analyser.bars = bars;
  if (peaks.empty()) peaks.assign(bars.size(), 0.0f);
  s.analyser.peaks = peaks;
  return s;
}

VisualState scope_state(std::uint8_t style) {
  VisualState s;
  s.family = Family::Scope;
  s.scope_style = style;
  s.sample_rate = 44100;
  return s;
}

// Blocks are pushed oldest first. The two channels may differ in length, which the stereo and
// vectorscope tests rely on.
void push_block(VisualState& s, std::vector<float> left, std::vector<float> right) {
  ScopeBlock& b = s.scope_history.push();
  b.left = std::move(left);
  b.right = std::move(right);
}

// Texts and points are read back through the returned Shapes, so a test that needs them must keep
// it and not only the items.
Shapes drawn(const VisualState& s, float w, float h, Clock::time_point now = kNow) {
  Shapes out;
  draw(s, kAccent, Size{w, h}, now, out);
  return out;
}

// Every shape but the caption, which is always last.
std::vector<Shape> body(const Shapes& shapes) {
  EXPECT_FALSE(shapes.items.empty());
  // A failed EXPECT does not end the function, so the empty case has to return here: back() and
  // end() − 1 need at least one shape.
  if (shapes.items.empty()) return {};
  EXPECT_EQ(shapes.items.back().kind, ShapeKind::Text);
  return std::vector<Shape>(shapes.items.begin(), shapes.items.end() - 1);
}

// Positions and colours are compared with a tolerance, because both come out of float arithmetic.
void expect_rect(const Shape& s, Rect r, Color c) {
  EXPECT_EQ(s.kind, ShapeKind::Rect);
  EXPECT_NEAR(s.rect.x, r.x, 1e-3f);
  EXPECT_NEAR(s.rect.y, r.y, 1e-3f);
  EXPECT_NEAR(s.rect.w, r.w, 1e-3f);
  EXPECT_NEAR(s.rect.h, r.h, 1e-3f);
  EXPECT_NEAR(s.color.r, c.r, 1e-4f);
  EXPECT_NEAR(s.color.g, c.g, 1e-4f);
  EXPECT_NEAR(s.color.b, c.b, 1e-4f);
  EXPECT_NEAR(s.color.a, c.a, 1e-4f);
}

TEST(VisualDraw, AmberBarsCapsAndWhatIsLeftOut) {
  // W 100, 4 bands, gap 2: bars 23.5 wide, 25.5 apart.
  const auto s = spectrum_state(0, {0.5f, 0.005f, kNaN, 1.0f}, {0.6f, 0.3f, 0.9f, 1.0f});
  const auto shapes = body(drawn(s, 100, 100));
  const Color cap = rgb(230, 230, 230, 0.8f);
  ASSERT_EQ(shapes.size(), 5u);
  // Bars grow up from the bottom edge while y counts down from the top: level 0.5 of 100 pixels
  // starts at y 50. The width is (100 − 3 × 2) / 4 = 23.5.
  expect_rect(shapes[0], {0, 50, 23.5f, 50}, kAccent);
  expect_rect(shapes[1], {0, 40, 23.5f, 2}, cap);
  // Half a pixel of bar is not drawn; its cap is.
  expect_rect(shapes[2], {25.5f, 70, 23.5f, 2}, cap);
  // A level that is no number draws nothing, not even its cap.
  expect_rect(shapes[3], {76.5f, 0, 23.5f, 100}, kAccent);
  expect_rect(shapes[4], {76.5f, 0, 23.5f, 2}, cap);
}

TEST(VisualDraw, BarsAreAtLeastOnePixelWide) {
  auto s = spectrum_state(0, std::vector<float>(48, 1.0f));
  // The 47 gaps alone take 94 of the 50 pixels, so the computed width is negative and the
  // one-pixel minimum applies. The bars then run past the right edge, the last at 47 × 3 = 141.
  const auto shapes = body(drawn(s, 50, 40));
  ASSERT_EQ(shapes.size(), 48u);  // no caps: every peak is 0
  EXPECT_EQ(shapes[0].rect.w, 1.0f);
  EXPECT_EQ(shapes[1].rect.x, 3.0f);  // 1 + gap 2
  EXPECT_EQ(shapes[47].rect.x, 141.0f);
}

TEST(VisualDraw, RetroLedSegments) {
  struct Case {
    float h;
    std::size_t segments;
  };
  // The count is the height over the pitch of 6, rounded down and held between 6 and 40: 41 gives
  // 6, 20 would give 3 but gets 6, 239 gives 39, and 900 would give 150 but gets 40.
  for (const Case c : {Case{41, 6}, Case{20, 6}, Case{42, 7}, Case{60, 10}, Case{239, 39}, Case{240, 40}, Case{900, 40}}) {
    const auto shapes = body(drawn(spectrum_state(1, {0.0f}), 50, c.h));
    EXPECT_EQ(shapes.size(), c.segments) << c.h;
  }
  // H 60: 10 segments of pitch 6, 4 high. Level 0.5 lights 5; peak 0.8 lights
  // segment 7 alone.
  const auto shapes = body(drawn(spectrum_state(1, {0.5f}, {0.8f}), 50, 60));
  ASSERT_EQ(shapes.size(), 10u);
  const Color green = rgb(57, 255, 90), yellow = rgb(255, 229, 59), red = rgb(255, 59, 59);
  for (int j = 0; j < 10; ++j) {
    const Color base = j >= 8 ? red : j >= 5 ? yellow : green;  // centres (j + 0.5) / 10; 0.55 is yellow
    const bool lit = j < 5 || j == 7;
    // Segment 0 is the lowest. Each one sits a pixel inside its pitch of 6, so segment 0 covers y
    // 55 to 59 and neighbours are two pixels apart.
    expect_rect(shapes[static_cast<std::size_t>(j)], {0, 60.0f - 6.0f * static_cast<float>(j + 1) + 1.0f, 50, 4},
                lit ? base : with_alpha(base, 0.08f));
  }
  // Both limits belong to the upper colour: exactly 0.8 is already red and exactly 0.55 already
  // yellow.
  EXPECT_EQ(level_colour(0.8f), red);
  EXPECT_EQ(level_colour(0.7999f), yellow);
  EXPECT_EQ(level_colour(0.55f), yellow);
  EXPECT_EQ(level_colour(0.5499f), green);
}

TEST(VisualDraw, RetroLedPeakRoundingToZeroShowsNoPeakSegment) {
  // S 10: a peak of 0.04 rounds to segment 0; a level of 0.04 lights nothing.
  const auto shapes = body(drawn(spectrum_state(1, {0.04f}, {0.04f}), 50, 60));
  ASSERT_EQ(shapes.size(), 10u);
  // All ten keep the unlit alpha. If segment 0 counted as a peak, the lowest one would be fully
  // opaque.
  for (const Shape& s : shapes) EXPECT_NEAR(s.color.a, 0.08f, 1e-6f);
}

TEST(VisualDraw, FireSplitsItsBarAtTheGradientStops) {
  const auto shapes = body(drawn(spectrum_state(2, {1.0f, 0.009f}), 10, 100));
  // Bar 0 only (bar 1 is under a pixel): glow, three gradient pieces, tip.
  ASSERT_EQ(shapes.size(), 5u);
  // The bar is 4 wide, (10 − 2) / 2. The glow reaches 2 pixels past each side and 4 above and
  // below the bar's top, so parts of it lie off the canvas.
  expect_rect(shapes[0], {-2, -4, 8, 8}, rgb(255, 160, 64, 0.15f));
  const float cuts[] = {0, 25, 55, 100};  // offsets 1, 0.75, 0.45, 0 from the bottom
  const Color at[] = {rgb(255, 243, 176), rgb(255, 165, 0), rgb(255, 69, 0), rgb(122, 0, 0)};
  // Each piece ends in the colour the next one starts with, so the three join without a visible
  // step.
  for (int i = 0; i < 3; ++i) {
    const Shape& g = shapes[static_cast<std::size_t>(1 + i)];
    EXPECT_EQ(g.kind, ShapeKind::Gradient);
    EXPECT_NEAR(g.rect.y, cuts[i], 1e-3f);
    EXPECT_NEAR(g.rect.h, cuts[i + 1] - cuts[i], 1e-3f);
    EXPECT_NEAR(g.color.g, at[i].g, 1e-4f);
    EXPECT_NEAR(g.bottom.g, at[i + 1].g, 1e-4f);
    EXPECT_NEAR(g.bottom.b, at[i + 1].b, 1e-4f);
  }
  expect_rect(shapes[4], {0, 0, 4, 2}, rgb(255, 224, 160, 0.9f));
}

TEST(VisualDraw, NeonMirrorsAboutTheCentreAndSkipsHalvesUnderHalfAPixel) {
  // Half of 100 pixels is 50, so level 0.5 reaches 25 each way. Level 0.009 would reach 0.45 and
  // is left out.
  const auto shapes = body(drawn(spectrum_state(3, {0.5f, 0.009f}), 10, 100));
  ASSERT_EQ(shapes.size(), 3u);
  expect_rect(shapes[0], {0, 49.5f, 10, 1}, rgb(0, 229, 255, 0.35f));
  // 25 above and below the centre, cut at the middle stop (offset 0.5).
  EXPECT_EQ(shapes[1].kind, ShapeKind::Gradient);
  EXPECT_NEAR(shapes[1].rect.y, 25, 1e-3f);
  EXPECT_NEAR(shapes[1].rect.h, 25, 1e-3f);
  EXPECT_NEAR(shapes[2].rect.y, 50, 1e-3f);
  EXPECT_NEAR(shapes[2].rect.h, 25, 1e-3f);
  // The two halves meet at the centre in the middle stop's colour, the same green value as the
  // centre line.
  EXPECT_NEAR(shapes[1].bottom.g, 229.0f / 255.0f, 1e-4f);
}

TEST(VisualDraw, AnalyzerCurveAreaAndOutline) {
  // Three bands span the full 300 pixels, the first at the left edge and the last at the right.
  // Levels 0.5 and 0.25 therefore fix the outline's ends at y 50 and y 75.
  auto s = spectrum_state(4, {0.5f, 1.0f, 0.25f});
  s.sample_rate = 44100;
  const Shapes all = drawn(s, 300, 100);
  const auto shapes = body(all);
  std::size_t lines = 0, labels = 0, quads = 0, outlines = 0;
  for (const Shape& x : shapes) {
    if (x.kind == ShapeKind::Rect) ++lines;
    if (x.kind == ShapeKind::Text) ++labels;
    if (x.kind == ShapeKind::Polygon) {
      ++quads;
      // The area under the curve is cut into upright slices: points 0 and 1 follow the curve from
      // left to right, points 2 and 3 lie on the bottom edge.
      ASSERT_EQ(x.count, 4u);
      const auto p = all.points_of(x);
      EXPECT_EQ(p[2].y, 100.0f);
      EXPECT_EQ(p[3].y, 100.0f);
      EXPECT_GT(p[1].x, p[0].x);
    }
    if (x.kind == ShapeKind::Polyline) {
      ++outlines;
      const auto p = all.points_of(x);
      EXPECT_EQ(x.width, 1.5f);
      EXPECT_EQ(p.front().x, 0.0f);
      EXPECT_EQ(p.front().y, 50.0f);
      EXPECT_EQ(p.back().x, 300.0f);
      EXPECT_EQ(p.back().y, 75.0f);
    }
  }
  // Six lines are drawn whatever the sample rate is; the other eight mark frequencies and need
  // one.
  EXPECT_EQ(lines, 6u + 8u);
  EXPECT_EQ(labels, 3u);
  EXPECT_EQ(outlines, 1u);
  // Three points joined straight would need only two slices; more than three shows that the curve
  // is flattened into short steps.
  EXPECT_GT(quads, 3u);
  // The 1 kHz line sits on the bands' axis.
  const float x1k = 300.0f * analysis::band_position(1000.0f, 44100);
  bool found = false;
  for (const Shape& x : shapes) {
    if (x.kind == ShapeKind::Text && all.text_of(x) == "1k") {
      // The label starts 3 pixels right of its line, with its top 12 above the bottom edge.
      EXPECT_NEAR(x.rect.x, x1k + 3.0f, 1e-3f);
      EXPECT_EQ(x.rect.y, 88.0f);
      EXPECT_EQ(x.width, 9.0f);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(VisualDraw, EmptyStatesOfEveryStyle) {
  struct Case {
    Family family;
    std::uint8_t style;
    std::size_t shapes;  // besides the caption
  };
  // No bands, no blocks, rate 0, no waterfall image.
  const Case cases[] = {
      {Family::Spectrum, 0, 0}, {Family::Spectrum, 1, 0}, {Family::Spectrum, 2, 0},
      {Family::Spectrum, 3, 1}, {Family::Spectrum, 4, 6},  {Family::Spectrum, 5, 0},
      {Family::Scope, 0, 1},    {Family::Scope, 1, 17},    {Family::Scope, 2, 0},
      {Family::Scope, 3, 0},    {Family::Scope, 4, 5},     {Family::Scope, 5, 5},
  };
  for (const Case& c : cases) {
    VisualState s = c.family == Family::Scope ? scope_state(c.style) : spectrum_state(c.style, {});
    // Overrides the 44100 that scope_state sets. What is still drawn is each style's fixed part,
    // such as the centre line of neon or the 17 grid shapes of phosphor.
    s.sample_rate = 0;
    EXPECT_EQ(body(drawn(s, 200, 100)).size(), c.shapes) << static_cast<int>(c.family) << "/" << int(c.style);
  }
  // With a rate, the analyser also draws its frequency lines and labels.
  auto s = spectrum_state(4, {});
  s.sample_rate = 48000;
  EXPECT_EQ(body(drawn(s, 200, 100)).size(), 6u + 8u + 3u);
  // The waterfall's image once there is one.
  auto w = spectrum_state(5, {0.0f});
  // The id alone decides whether the image is drawn. No picture data is set here, and the shape
  // only refers to it by that id.
  w.waterfall_id = 7;
  const auto shapes = body(drawn(w, 200, 100));
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0].kind, ShapeKind::Image);
  EXPECT_EQ(shapes[0].image, 7u);
  EXPECT_EQ(shapes[0].rect, (Rect{0, 0, 200, 100}));
}

TEST(VisualDraw, ScopeColumnsClampAndIgnoreNaN) {
  auto s = scope_state(0);
  // Four samples on four pixels give one sample per column. Equal channels make the mono mix the
  // same as either side.
  push_block(s, {2.0f, kNaN, -0.5f, 0.5f}, {2.0f, kNaN, -0.5f, 0.5f});
  const auto shapes = body(drawn(s, 4, 100));
  ASSERT_EQ(shapes.size(), 5u);
  expect_rect(shapes[0], {0, 50, 4, 1}, with_alpha(kAccent, 0.2f));
  // Beyond +1 lies at the top edge; the NaN neighbour changes nothing.
  expect_rect(shapes[1], {0, 0, 1, 1}, kAccent);
  expect_rect(shapes[2], {1, 0, 1, 1}, kAccent);
  expect_rect(shapes[3], {2, 75, 1, 1}, kAccent);
  // A column also takes in the sample before it, so consecutive columns connect: −0.5 at y 75 and
  // 0.5 at y 25 become one stroke 50 high. The same rule gives column 1 its place, from sample 0
  // alone.
  expect_rect(shapes[4], {3, 25, 1, 50}, kAccent);

  // Columns of NaN alone draw nothing.
  auto n = scope_state(0);
  push_block(n, {kNaN, kNaN}, {kNaN, kNaN});
  // The one shape left is the centre line.
  EXPECT_EQ(body(drawn(n, 2, 100)).size(), 1u);
}

TEST(VisualDraw, DotsColourByLevel) {
  auto s = scope_state(2);
  push_block(s, {0.8f, 0.55f, 0.2f, -0.8f, -5.0f, 0.5f}, {0.8f, 0.55f, 0.2f, -0.8f, -5.0f, 0.5f});
  // W 6, step 3: two columns over samples [0, 3) and [2, 6).
  const auto shapes = body(drawn(s, 6, 100));
  ASSERT_EQ(shapes.size(), 2u);
  // (0.2 + 0.8) / 2 = 0.5: green; (−5 clamped… min −5, max 0.5) / 2 = −2.25 → −1: red.
  expect_rect(shapes[0], {0, 50 - 45 * 0.5f - 1.25f, 2.5f, 2.5f}, rgb(57, 255, 90));
  // The colour goes by the size of the level and not its sign, so −1 is red. The dot is centred on
  // its point, hence the 1.25 taken off, and the swing is 0.9 × 50 = 45.
  expect_rect(shapes[1], {3, 50 + 45 - 1.25f, 2.5f, 2.5f}, rgb(255, 59, 59));
  auto edge = scope_state(2);
  push_block(edge, {0.8f, 0.8f, 0.8f}, {0.8f, 0.8f, 0.8f});
  // The dots share the limits of the LED segments: 0.8 itself is red, and 0.55 below is yellow.
  EXPECT_EQ(body(drawn(edge, 3, 100))[0].color, rgb(255, 59, 59));
  auto yellow = scope_state(2);
  push_block(yellow, {0.55f, 0.55f, 0.55f}, {0.55f, 0.55f, 0.55f});
  EXPECT_EQ(body(drawn(yellow, 3, 100))[0].color, rgb(255, 229, 59));
}

TEST(VisualDraw, EnvelopeTouchesTheCentre) {
  auto s = scope_state(3);
  // Both samples are above zero, so the lower end has to come from the centre. Taken from the
  // samples alone, the column would stop at 0.2, which is y 40.5.
  push_block(s, {0.2f, 0.4f}, {0.2f, 0.4f});
  const auto shapes = body(drawn(s, 2, 100));
  // One column from 0.95 × 50 × 0.4 = 19 above the centre down to it.
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0].kind, ShapeKind::Gradient);
  EXPECT_NEAR(shapes[0].rect.y, 31, 1e-3f);
  EXPECT_NEAR(shapes[0].rect.h, 19, 1e-3f);
}

TEST(VisualDraw, PhosphorTracesOlderBlocksFainter) {
  auto s = scope_state(1);
  // Silence puts the traces on the centre line, so the shapes differ only in age, step and alpha.
  for (int i = 0; i < 3; ++i) push_block(s, {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f});
  const auto shapes = body(drawn(s, 4, 80));
  // Grid 17; older blocks 2 columns each (step 2); the newest 4 columns, each
  // with a glow first.
  ASSERT_EQ(shapes.size(), 17u + 2 + 2 + 8);
  // Blocks are drawn from oldest to newest, so newer traces cover older ones: indices 17 and 18
  // are the oldest block, 19 and 20 the next.
  EXPECT_NEAR(shapes[17].color.a, 0.05f, 1e-6f);
  EXPECT_EQ(shapes[17].rect.w, 2.0f);
  EXPECT_NEAR(shapes[19].color.a, 0.10f, 1e-6f);
  EXPECT_EQ(shapes[20].rect.x, 2.0f);
  // The glow is 2 pixels wider than its 1.5-pixel trace on each side. It comes first so that the
  // trace lies on top of it.
  expect_rect(shapes[21], {-2, 38, 5.5f, 4}, rgb(124, 255, 138, 0.12f));
  expect_rect(shapes[22], {0, 40, 1.5f, 1}, rgb(124, 255, 138));
}

TEST(VisualDraw, StereoSplitDrawsEachChannelInItsHalf) {
  auto s = scope_state(4);
  // The channels have different lengths on purpose; each is laid out over the width from its own
  // sample count.
  push_block(s, {1.0f}, {-1.0f, -1.0f});
  const Shapes all = drawn(s, 1, 100);
  const auto shapes = body(all);
  ASSERT_EQ(shapes.size(), 5u + 2);
  EXPECT_EQ(all.text_of(shapes[3]), "L");
  // Labels keep 10 pixels from the right edge, which on a canvas one pixel wide falls left of it:
  // 1 − 10 = −9.
  EXPECT_EQ(shapes[3].rect.x, -9.0f);
  // Each half is 50 high with its own centre, 25 and 75, and a swing of 0.9 × 25 = 22.5. Left at
  // +1 goes up and right at −1 goes down.
  expect_rect(shapes[5], {0, 25 - 22.5f, 1, 1}, rgb(79, 195, 247));
  expect_rect(shapes[6], {0, 75 + 22.5f, 1, 1}, rgb(255, 110, 154));
}

TEST(VisualDraw, VectorscopeTakesEverySecondPairWithAlphaPerBlock) {
  auto s = scope_state(5);
  // Pairs stop at the shorter channel. The 9s sit at the odd indices, so a pair taken by mistake
  // would add a shape and fail the count.
  push_block(s, {1, 9, 1, 9}, {1, 9, -1});  // older: pairs 0 and 2 of 3
  push_block(s, {0, 0, kNaN}, {0, 0, 0});    // newest: pair 0; pair 2 has NaN
  const auto shapes = body(drawn(s, 100, 100));
  ASSERT_EQ(shapes.size(), 5u + 3);
  // Equal channels go straight up: (1, 1) is at the top centre. Opposite ones go sideways: (1, −1)
  // is at the left edge, halfway down.
  expect_rect(shapes[5], {50 - 0.75f, -0.75f, 1.5f, 1.5f}, rgb(124, 255, 178, 0.12f));
  expect_rect(shapes[6], {-0.75f, 50 - 0.75f, 1.5f, 1.5f}, rgb(124, 255, 178, 0.12f));
  expect_rect(shapes[7], {50 - 0.75f, 50 - 0.75f, 1.5f, 1.5f}, rgb(124, 255, 178, 0.7f));
  // The axis is a square's height on a wide canvas.
  const auto wide = body(drawn(scope_state(5), 300, 100));
  expect_rect(wide[0], {150, 0, 1, 100}, rgb(124, 255, 178, 0.12f));
}

TEST(VisualDraw, CanvasUnderOnePixelDrawsNothing) {
  auto s = spectrum_state(0, {1.0f});
  // A style changed just now would put its name in the caption; not even that may appear.
  s.style_changed_at = kNow;
  for (const Size size : {Size{0.5f, 100}, Size{100, 0.99f}, Size{0, 0}, Size{kNaN, 100}, Size{-5, 100}}) {
    Shapes out;
    out.items.resize(3);  // what a previous draw left
    // Calls draw directly, because drawn starts with an empty list and could not show that old
    // shapes are removed.
    draw(s, kAccent, size, kNow, out);
    EXPECT_TRUE(out.items.empty()) << size.width << "x" << size.height;
  }
}

TEST(VisualDraw, CaptionShowsTheStyleForTwoSeconds) {
  auto s = spectrum_state(2, {0.0f});
  struct Case {
    std::optional<Clock::duration> changed_before;  // how long before now
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "SPECTRUM"},
      {0s, "SPECTRUM \xC2\xB7 FIRE"},
      {1999ms, "SPECTRUM \xC2\xB7 FIRE"},
      {2s, "SPECTRUM"},
      {5s, "SPECTRUM"},
      {-30s, "SPECTRUM \xC2\xB7 FIRE"},  // ahead of the clock
  };
  for (const Case& c : cases) {
    s.style_changed_at.reset();
    // A negative duration puts the change 30 seconds after now. It counts as recent, so the name
    // shows.
    if (c.changed_before) s.style_changed_at = kNow - *c.changed_before;
    const Shapes out = drawn(s, 100, 50);
    const Shape& cap = out.items.back();
    EXPECT_EQ(out.text_of(cap), c.text);
    EXPECT_EQ(cap.rect.x, 2.0f);
    EXPECT_EQ(cap.rect.y, 0.0f);
    EXPECT_EQ(cap.width, 10.0f);
    EXPECT_EQ(cap.color, rgb(138, 143, 152));
  }
  auto scope = scope_state(5);
  scope.style_changed_at = kNow;
  // The two draws are the same picture, so a shape from one can look up its text in the other.
  // Both temporaries live until the statement ends.
  EXPECT_EQ(drawn(scope, 100, 50).text_of(drawn(scope, 100, 50).items.back()), "SCOPE \xC2\xB7 VECTORSCOPE");
}

TEST(VisualCurve, PathThroughOneTwoAndSeveralPoints) {
  using K = PathCmd::Kind;
  const Point p0{0, 10}, p1{10, 20}, p2{20, 0};
  {
    PathBuilder b;
    const Point one[] = {p0};
    // The second argument is how many points to use. Even a single point gets a line to itself, so
    // the path is never just a move.
    spectrum::curve_path(one, 1, b);
    EXPECT_EQ(b.cmds, (std::vector<PathCmd>{{K::Move, {}, p0}, {K::Line, {}, p0}}));
    // An open outline gets a line to the first point instead of a move.
    PathBuilder open;
    open.move_to(Point{0, 50});
    spectrum::curve_path(one, 1, open);
    EXPECT_EQ(open.cmds, (std::vector<PathCmd>{{K::Move, {}, {0, 50}}, {K::Line, {}, p0}, {K::Line, {}, p0}}));
  }
  {
    PathBuilder b;
    const Point two[] = {p0, p1};
    spectrum::curve_path(two, 2, b);
    // Each curve uses the earlier point as its control and ends halfway to the next: between (0,
    // 10) and (10, 20) that is (5, 15). A closing line then reaches the last point itself.
    EXPECT_EQ(b.cmds, (std::vector<PathCmd>{{K::Move, {}, p0}, {K::Quad, p0, {5, 15}}, {K::Line, {}, p1}}));
  }
  {
    PathBuilder b;
    const Point three[] = {p0, p1, p2};
    spectrum::curve_path(three, 3, b);
    EXPECT_EQ(b.cmds, (std::vector<PathCmd>{
                          {K::Move, {}, p0}, {K::Quad, p0, {5, 15}}, {K::Quad, p1, {15, 10}}, {K::Line, {}, p2}}));
    // Up to an index short of the end.
    PathBuilder partial;
    // The third point must have no influence: the result equals the two-point path above.
    spectrum::curve_path(three, 2, partial);
    EXPECT_EQ(partial.cmds, (std::vector<PathCmd>{{K::Move, {}, p0}, {K::Quad, p0, {5, 15}}, {K::Line, {}, p1}}));
  }
  // Flattened, a curve ends where it was headed.
  PathBuilder b;
  b.move_to(p0);
  b.quad_to(p1, p2);
  std::vector<Point> pts;
  flatten(b, pts);
  EXPECT_EQ(pts.front(), p0);
  EXPECT_EQ(pts.back(), p2);
  // A curve left as a straight line would have two points; more than three means it was
  // subdivided.
  EXPECT_GT(pts.size(), 3u);
}

}  // namespace
}  // namespace tavro::gui::visual
