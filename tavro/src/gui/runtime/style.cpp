/*
 * Builds each look as a plain value from the palette, an accent colour and a widget's status,
 * drawing nothing and keeping no state. Flat, plain and toggle buttons answer hover and press with
 * a palette grey, tint and ghost buttons with the accent at quarter strength, and the slider by
 * brightening its handle. Disabled gets the same look as rest, so a caller that wants it dimmed
 * does that itself, as pad_button does with its text.
 */
#include "gui/runtime/style.h"

namespace tavro::gui::style {

namespace {

std::optional<Color> hover_or_pressed(WidgetStatus status) {
  if (status == WidgetStatus::Hovered) return palette::hover;
  if (status == WidgetStatus::Pressed) return palette::pressed;
  return std::nullopt;
}

bool handled(WidgetStatus status) { return status == WidgetStatus::Hovered || status == WidgetStatus::Pressed; }

}  // namespace

Look panel() { return Look{palette::surface, std::nullopt, Border{palette::line, 1.0f, 6.0f}}; }

Look accent_box(Color color) {
  return Look{palette::background, color, Border{with_alpha(color, 0.25f), 1.0f, 4.0f}};
}

Look accent_panel(Color color) {
  return Look{palette::surface, std::nullopt, Border{with_alpha(color, 0.5f), 1.0f, 6.0f}};
}

Look flat_button(WidgetStatus status) {
  return Look{hover_or_pressed(status), palette::bright, Border{palette::line, 1.0f, 4.0f}};
}

Look tint_button(Color color, WidgetStatus status) {
  Look look{std::nullopt, palette::bright, Border{}};
  if (handled(status)) look.background = with_alpha(color, 0.25f);
  return look;
}

Look bare_button() { return Look{}; }

Look backdrop() { return Look{rgb(0, 0, 0, 0.45f), std::nullopt, Border{}}; }

// No colour shows as muted grey.
Look swatch(std::optional<Color> color) {
  return Look{color.value_or(palette::muted), std::nullopt, Border{Color{}, 0.0f, 1.0f}};
}

Look toggle_button(Color color, bool selected, WidgetStatus status) {
  Look look;
  look.background = hover_or_pressed(status);
  // Hover and press win over the selected background; an unselected button at rest has none. Text
  // and border still mark the selection while the pointer is on it.
  if (!look.background && selected) look.background = palette::surface;
  look.text = selected ? color : palette::muted;
  look.border = Border{selected ? with_alpha(color, 0.5f) : palette::line, 1.0f, 4.0f};
  return look;
}

// Sets colours only: the sizes stay at the struct's defaults, which step_slider draws with.
SliderLook slider(Color color, WidgetStatus status) {
  SliderLook look;
  look.filled = color;
  look.rail = palette::line;
  look.handle = handled(status) ? palette::bright : color;
  return look;
}

Look bar(Color color, bool lit) { return Look{lit ? color : palette::line, std::nullopt, Border{Color{}, 0.0f, 1.0f}}; }

Look ghost_button(Color color, WidgetStatus status) {
  Look look{std::nullopt, palette::bright, Border{}};
  if (handled(status)) look.background = with_alpha(color, 0.25f);
  return look;
}

Look dialog(Color color) { return Look{palette::surface, std::nullopt, Border{with_alpha(color, 0.5f), 1.0f, 6.0f}}; }

Look scrim() { return Look{palette::scrim, std::nullopt, Border{}}; }

Look plain_button(WidgetStatus status) {
  return Look{hover_or_pressed(status), palette::bright, Border{palette::line, 1.0f, 4.0f}};
}

}  // namespace tavro::gui::style
