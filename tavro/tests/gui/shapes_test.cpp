// The pure rules of the views: layout, icons, the list cursor, the styles.

#include "gui/runtime/icons.h"
#include "gui/runtime/layout.h"
#include "gui/runtime/style.h"
#include "gui/runtime/vlist.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavro::gui {
namespace {

// Feeds literal inputs to the pure functions behind the views and compares the results with values
// worked out by hand. Lengths go through `split`, `fill_portion` and `padded`, icons become lists
// of rectangles and triangles, a list movement becomes a new cursor, and a widget status becomes a
// set of colours. The tests share no state, so they can run in any order. Most comparisons are
// exact; the icon coordinates, which come from scaling, are compared with a tolerance.
TEST(Layout, SplitWithFillPortionsShrinkAndSpacing) {
  const Rect row{10, 20, 410, 30};
  const Length lengths[] = {Length::fixed(100), Length::fill(1), Length::shrink(50), Length::fill(3)};
  const auto got = split(Axis::Row, row, 10.0f, lengths);
  // 410 − 100 − 50 − 3 × 10 = 230 to share 1 : 3.
  const std::vector<Rect> expected = {{10, 20, 100, 30}, {120, 20, 57.5f, 30}, {187.5f, 20, 50, 30},
                                      {247.5f, 20, 172.5f, 30}};
  // Each x is the previous x plus its width plus the spacing: 120 + 57.5 + 10 = 187.5. The last
  // one ends at 247.5 + 172.5 = 420, the right edge of the row, so no room is lost. These values
  // are exact in a float, which is why plain equality works.
  EXPECT_EQ(got, expected);

  const Length column[] = {Length::fixed(40), Length::fill(1)};
  EXPECT_EQ(split(Axis::Column, Rect{0, 0, 100, 100}, 0.0f, column),
            (std::vector<Rect>{{0, 0, 100, 40}, {0, 40, 100, 60}}));
  // Too little room: the fixed lengths are cut at the end, nothing negative.
  const Length tight[] = {Length::fixed(80), Length::fixed(80), Length::fill(1)};
  // The fill gets a rectangle of width 0 rather than being dropped, so the results still match the
  // lengths by index.
  EXPECT_EQ(split(Axis::Row, Rect{0, 0, 100, 10}, 0.0f, tight),
            (std::vector<Rect>{{0, 0, 80, 10}, {80, 0, 20, 10}, {100, 0, 0, 10}}));
  EXPECT_TRUE(split(Axis::Row, row, 5.0f, {}).empty());
}

TEST(Layout, FillPortionsAndPadding) {
  EXPECT_EQ(fill_portion(0.4f * 1000.0f), 400);
  // 0.3 would come out as 0, and a fill of 0 would get no room, so it is raised to 1.
  EXPECT_EQ(fill_portion(0.3f), 1);   // at least 1
  EXPECT_EQ(fill_portion(-5.0f), 1);
  // The upper bound is the largest unsigned 16-bit number, so a huge input saturates instead of
  // wrapping round.
  EXPECT_EQ(fill_portion(1e9f), 65535);
  EXPECT_EQ(fill_portion(std::nanf("")), 1);
  // The vertical padding comes first, then the horizontal: 100 − 2 × 8 = 84 and 50 − 2 × 2 = 46.
  EXPECT_EQ(padded(Rect{0, 0, 100, 50}, 2, 8), (Rect{8, 2, 84, 46}));
  // When the padding is larger than the rectangle, the result collapses to its centre, (5, 2),
  // with no size, rather than turning negative.
  EXPECT_EQ(padded(Rect{0, 0, 10, 4}, 4, 8), (Rect{5, 2, 0, 0}));
}

TEST(Icons, PauseBarsOnSixteenPixels) {
  const auto pause = icons::shapes(icons::Icon::Pause, 16, 16);
  ASSERT_EQ(pause.size(), 2u);
  // For a rectangle `pts` holds x, y, width and height, scaled from the icon's size: 0.2 × 16 =
  // 3.2 wide and 0.7 × 16 = 11.2 high.
  EXPECT_FLOAT_EQ(pause[0].pts[2], 3.2f);
  EXPECT_FLOAT_EQ(pause[0].pts[3], 11.2f);
  // The gap runs from the right edge of the first bar to the left edge of the second, 0.16 × 16.
  // It is the result of several float operations, hence the tolerance.
  EXPECT_NEAR(pause[1].pts[0] - (pause[0].pts[0] + pause[0].pts[2]), 2.56f, 1e-5f);
}

TEST(Icons, KindsSizesAndShapes) {
  EXPECT_EQ(icons::icon_of(7), icons::Icon::Previous);
  EXPECT_EQ(icons::icon_of(-1), icons::Icon::Previous);
  EXPECT_EQ(icons::icon_of(4), icons::Icon::Next);
  // One side below a pixel is enough to give no shapes, whatever the other side is.
  EXPECT_TRUE(icons::shapes(icons::Icon::Play, 0.9f, 16).empty());
  EXPECT_TRUE(icons::shapes(icons::Icon::Play, 16, 0.5f).empty());
  // Wider than high: the icon keeps its proportions at the left edge.
  const auto wide = icons::shapes(icons::Icon::Play, 40, 10);
  ASSERT_EQ(wide.size(), 1u);
  ASSERT_TRUE(wide[0].triangle);
  // For a triangle `pts` holds three x, y pairs: (2.2, 1.5), (8.5, 5) and (2.2, 8.5), so the tip
  // points right. They are scaled by the smaller side, 10, and not by the width of 40.
  const float expected[] = {2.2f, 1.5f, 8.5f, 5.0f, 2.2f, 8.5f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(wide[0].pts[i], expected[i]);
  // Previous: the bar, then the left-pointing triangle.
  const auto prev = icons::shapes(icons::Icon::Previous, 10, 10);
  ASSERT_EQ(prev.size(), 2u);
  EXPECT_FALSE(prev[0].triangle);
  EXPECT_TRUE(prev[1].triangle);
  // The first corner lies at x 8.5 and the second at 3.0, so the base is on the right and the tip
  // on the left.
  EXPECT_FLOAT_EQ(prev[1].pts[0], 8.5f);
  EXPECT_FLOAT_EQ(prev[1].pts[2], 3.0f);
  const auto stop = icons::shapes(icons::Icon::Stop, 10, 10);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_FLOAT_EQ(stop[0].pts[2], 6.0f);
  const auto next = icons::shapes(icons::Icon::Next, 10, 10);
  // The order is the reverse of Previous: here the triangle comes first and the bar second.
  ASSERT_EQ(next.size(), 2u);
  EXPECT_TRUE(next[0].triangle);
  EXPECT_FLOAT_EQ(next[1].pts[0], 7.0f);
}

TEST(ListCursor, TheRuleAndItsEdges) {
  using vlist::Movement;
  using K = Movement::Kind;
  // The rows a cursor may rest on are 1, 2 and 4.
  const std::vector<bool> hs = {false, true, true, false, true};  // header, song, song, header, song
  std::vector<bool> twelve(12, true);
  std::vector<bool> eleven_not(12, true);
  eleven_not[11] = false;
  const std::vector<bool> none(4, false);
  // One case: the selectable flag of each row, the cursor before the move, the movement and the
  // cursor expected after it. A movement is its kind, a signed step count and the rows per page,
  // which matters to `Pages`. For example, from row 5 of twelve a page of 10 aims at 15, is cut to
  // 11, and falls back to 10 when 11 is not selectable.
  struct Row {
    const char* name;
    std::vector<bool> rows;
    std::optional<std::size_t> cursor;
    Movement movement;
    std::optional<std::size_t> expected;
  } rows[] = {
      {"empty list", {}, std::nullopt, {K::Lines, 1, 0}, std::nullopt},
      {"empty list, first", {}, 3, {K::First, 0, 0}, std::nullopt},
      {"skips the header", hs, 2, {K::Lines, 1, 0}, 4},
      {"stays at the last", hs, 4, {K::Lines, 1, 0}, 4},
      {"up from the first selectable", hs, 1, {K::Lines, -1, 0}, 1},
      {"page down lands on the last", twelve, 5, {K::Pages, 1, 10}, 11},
      {"page down to the nearest above", eleven_not, 5, {K::Pages, 1, 10}, 10},
      {"no cursor, up gives the last", hs, std::nullopt, {K::Lines, -1, 0}, 4},
      {"no cursor, down gives the first", hs, std::nullopt, {K::Lines, 1, 0}, 1},
      {"no cursor, page up gives the last", hs, std::nullopt, {K::Pages, -1, 3}, 4},
      {"first", hs, 4, {K::First, 0, 0}, 1},
      {"last", hs, std::nullopt, {K::Last, 0, 0}, 4},
      {"nothing selectable: first", none, 2, {K::First, 0, 0}, std::nullopt},
      {"nothing selectable: last", none, 2, {K::Last, 0, 0}, std::nullopt},
      {"nothing selectable: paging", none, 2, {K::Pages, 1, 2}, std::nullopt},
      {"nothing selectable: lines keep it", none, 2, {K::Lines, 1, 0}, 2},
      {"page up past the top", hs, 4, {K::Pages, -1, 10}, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A `std::vector<bool>` packs its flags into bits and has no array that a span could view, so
    // they are copied to one `char` each. The span does not own them, so `flags` must outlive the
    // call.
    std::vector<char> flags(r.rows.begin(), r.rows.end());
    const bool* data = reinterpret_cast<const bool*>(flags.data());
    EXPECT_EQ(vlist::move_cursor(std::span<const bool>(data, flags.size()), r.cursor, r.movement), r.expected);
  }
}

TEST(Styles, RulesPerStatus) {
  const Color accent = palette::accent;
  // A selected toggle at rest: surface, accent text, half-transparent border.
  const Look on = style::toggle_button(accent, true, WidgetStatus::Rest);
  EXPECT_EQ(on.background, palette::surface);
  EXPECT_EQ(on.text, accent);
  EXPECT_EQ(on.border.color, with_alpha(accent, 0.5f));
  const Look off = style::toggle_button(accent, false, WidgetStatus::Rest);
  EXPECT_FALSE(off.background.has_value());
  EXPECT_EQ(off.text, palette::muted);
  EXPECT_EQ(off.border.color, palette::line);
  // The status outranks the selection: hovering gives the same background whether the toggle is on
  // or off.
  EXPECT_EQ(style::toggle_button(accent, true, WidgetStatus::Hovered).background, palette::hover);
  EXPECT_EQ(style::toggle_button(accent, false, WidgetStatus::Hovered).background, palette::hover);
  EXPECT_EQ(style::toggle_button(accent, false, WidgetStatus::Pressed).background, palette::pressed);

  EXPECT_EQ(style::slider(accent, WidgetStatus::Pressed).handle, palette::bright);
  EXPECT_EQ(style::slider(accent, WidgetStatus::Rest).handle, accent);
  EXPECT_EQ(style::slider(accent, WidgetStatus::Rest).rail, palette::line);

  EXPECT_FALSE(style::ghost_button(accent, WidgetStatus::Rest).background.has_value());
  EXPECT_EQ(style::ghost_button(accent, WidgetStatus::Hovered).background, with_alpha(accent, 0.25f));

  const Look flat_idle = style::flat_button(WidgetStatus::Rest);
  EXPECT_FALSE(flat_idle.background.has_value());
  // A disabled flat button has no background, just like one at rest.
  EXPECT_FALSE(style::flat_button(WidgetStatus::Disabled).background.has_value());
  EXPECT_EQ(style::flat_button(WidgetStatus::Hovered).background, rgb(38, 41, 48));
  EXPECT_EQ(style::flat_button(WidgetStatus::Pressed).background, rgb(48, 52, 60));
  EXPECT_EQ(flat_idle.border.radius, 4.0f);

  EXPECT_EQ(style::panel().background, rgb(27, 29, 34));
  EXPECT_EQ(style::panel().border.radius, 6.0f);
  EXPECT_EQ(style::accent_box(accent).border.color, with_alpha(accent, 0.25f));
  EXPECT_EQ(style::accent_box(accent).background, palette::background);
  EXPECT_EQ(style::dialog(accent).border.radius, 6.0f);
  EXPECT_EQ(style::bar(accent, true).background, accent);
  EXPECT_EQ(style::bar(accent, false).background, palette::line);
  EXPECT_EQ(style::scrim().background, rgb(0, 0, 0, 0.45f));
  // Without a colour the swatch falls back to the muted one instead of staying empty.
  EXPECT_EQ(style::swatch(std::nullopt).background, palette::muted);
  EXPECT_EQ(style::tint_button(accent, WidgetStatus::Rest).background, std::nullopt);
  EXPECT_EQ(style::tint_button(accent, WidgetStatus::Pressed).background, with_alpha(accent, 0.25f));
}

}  // namespace
}  // namespace tavro::gui
