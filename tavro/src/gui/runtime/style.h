#pragma once
// The window's one dark look: the palette and the style rules, each a pure
// function of a widget's status. The views hand a rule's look to the widget
// helpers, which draw it with the draw list.

#include <cstdint>
#include <optional>

namespace tavro::gui {

struct Color {
  float r = 0.0f, g = 0.0f, b = 0.0f, a = 1.0f;  // 0 … 1
  friend bool operator==(const Color&, const Color&) = default;
};

constexpr Color rgb(int r, int g, int b, float a = 1.0f) {
  return Color{static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, a};
}
constexpr Color with_alpha(Color c, float a) { return Color{c.r, c.g, c.b, a}; }

namespace palette {
inline constexpr Color background = rgb(10, 11, 13);
inline constexpr Color surface = rgb(27, 29, 34);
inline constexpr Color hover = rgb(38, 41, 48);
inline constexpr Color pressed = rgb(48, 52, 60);
inline constexpr Color line = rgb(42, 45, 52);
inline constexpr Color muted = rgb(138, 143, 152);
inline constexpr Color bright = rgb(230, 230, 230);
inline constexpr Color scrim = rgb(0, 0, 0, 0.45f);
inline constexpr Color accent = rgb(255, 176, 0);
}  // namespace palette

enum class WidgetStatus : std::uint8_t { Rest, Hovered, Pressed, Disabled };

struct Border {
  Color color;
  float width = 0.0f;
  float radius = 0.0f;
};

struct Look {
  std::optional<Color> background;  // none: nothing drawn behind
  std::optional<Color> text;        // none: the text keeps its colour
  Border border;                    // width 0: none
};

struct SliderLook {
  Color filled;
  Color rail;
  Color handle;
  float rail_thickness = 4.0f;
  float rail_radius = 2.0f;
  float handle_width = 8.0f;
  float handle_radius = 2.0f;
};

namespace style {
// Cards and panels: surface, a line border, radius 6.
Look panel();
// An accent-framed box: text in the colour, the background colour, the
// colour at 0.25 as border, radius 4.
Look accent_box(Color color);
Look accent_panel(Color color);
Look flat_button(WidgetStatus status);
Look tint_button(Color color, WidgetStatus status);
Look bare_button();
Look backdrop();
Look swatch(std::optional<Color> color);
Look toggle_button(Color color, bool selected, WidgetStatus status);
SliderLook slider(Color color, WidgetStatus status);
Look bar(Color color, bool lit);
Look ghost_button(Color color, WidgetStatus status);
Look dialog(Color color);
Look scrim();
// The plain button of the text helpers.
Look plain_button(WidgetStatus status);
}  // namespace style

}  // namespace tavro::gui
