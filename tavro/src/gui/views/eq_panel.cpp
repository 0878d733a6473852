/*
 * Draws the equaliser tab from a const App, so nothing here changes the settings: each press,
 * slider move or typed text leaves as an emitted message, and the new value shows once App holds
 * it. eq_view stacks the preset, Auto EQ and name rows with ImGui's moving cursor, then takes that
 * cursor as the top of the slider columns, which it places by computed coordinates. slider_column
 * serves the pre-amplifier and the bands alike, taking text and colour from the eq_panel helpers.
 * All of it sits between begin_scroll and end_scroll, which must stay paired.
 */
#include "gui/views/eq_panel.h"

#include "gui/app/app.h"
#include "gui/app/sinks.h"
#include "gui/runtime/side_widgets.h"
#include "gui/runtime/ui.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace tavro::gui {

namespace eq_panel {

// Only an exact zero (or -0.0) gives the bare "0". A tiny gain still goes through the format, so
// 0.04 reads "+0.0" and 3.5 reads "+3.5".
std::string value_label(float db) {
  if (db == 0.0f) return "0";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.1f", static_cast<double>(db));
  return buf;
}

Color value_color(float db, bool enabled, Color accent) { return db != 0.0f && enabled ? accent : palette::muted; }

// The match is by name against the user's list alone, so a chosen built-in preset leaves Delete
// off unless a user preset carries the same name.
bool can_delete(const App& app) {
  if (!app.prefs.eq_preset) return false;
  return std::any_of(app.prefs.eq_presets.begin(), app.prefs.eq_presets.end(),
                     [&](const auto& p) { return p.name == *app.prefs.eq_preset; });
}

}  // namespace eq_panel

namespace {

// eq_view reads gains_db at the same index as the label, so the order here must follow the order
// of the stored gains.
constexpr std::array<const char*, 10> kBands = {"31", "62", "125", "250", "500", "1k", "2k", "4k", "8k", "16k"};

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// One column from top to bottom: value, slider, label. An empty band means the pre-amplifier and
// decides which message a move sends.
void slider_column(const App& app, Ui& ui, const std::string& id, const char* label, float value, Rect col,
                   std::optional<std::size_t> band) {
  const bool on = app.prefs.eq.enabled;
  const std::string text = eq_panel::value_label(value);
  const Point vm = ui.measure(text, FontFace::Mono, 10.0f);
  ui.text_at(id + "-value", Point{col.x + (col.w - vm.x) / 2.0f, col.y}, text, FontFace::Mono, 10.0f,
             eq_panel::value_color(value, on, app.accent));
  const Point lm = ui.measure(label, FontFace::Mono, 10.0f);
  const float slider_top = col.y + vm.y + 4.0f;
  // The 8 is the two 4-pixel gaps around the slider. With both texts 12 high, a column of 100
  // leaves a slider of 68; below 20 the slider stops shrinking and the label moves down past the
  // column.
  const float slider_h = std::max(col.h - vm.y - lm.y - 8.0f, 20.0f);
  const Rect slider{col.x + (col.w - 16.0f) / 2.0f, slider_top, 16.0f, slider_h};
  const SliderEvents ev = step_slider(ui, id, slider, value, -12.0f, 12.0f, 0.5f, 0.0f, true, app.accent);
  if (ev.moved) {
    if (band) emit(ui, EqMsg(msg::SetEqBand{*band, *ev.moved}));
    else emit(ui, EqMsg(msg::SetEqPreamp{*ev.moved}));
  }
  // Sent after the move, so when both fall in one frame the last value goes out before the
  // release.
  if (ev.released) emit(ui, EqMsg(msg::EqSliderReleased{}));
  ui.text_at(id + "-label", Point{col.x + (col.w - lm.x) / 2.0f, slider_top + slider_h + 4.0f}, label, FontFace::Mono,
             10.0f, palette::muted);
}

}  // namespace

void eq_view(const App& app, Ui& ui, Rect rect) {
  // A short panel scrolls, so the sliders keep a height they can be set at.
  // What is placed below goes by the content's own top and width, which
  // move with the scroll and leave room for its bar.
  const ScrollArea area = ui.begin_scroll("eq", rect);
  const float width = area.width;
  ImGui::SetCursorScreenPos(ImVec2(rect.x, area.top));
  const auto& eq = app.prefs.eq;
  // Preset row.
  if (pad_button(ui, "eq-toggle", eq.enabled ? "EQ On" : "EQ Off", true, eq.enabled, 11.0f, 2.0f, 8.0f, app.accent)) {
    emit(ui, EqMsg(msg::ToggleEq{}));
  }
  ui.same_line(6.0f);
  // Built-in names come first. The picked index is read back from this same vector, and a name
  // found in both lists shows the built-in entry as chosen.
  std::vector<std::string> names;
  for (const auto& p : app.eq_builtin_presets) names.push_back(p.name);
  for (const auto& p : app.prefs.eq_presets) names.push_back(p.name);
  std::optional<std::size_t> chosen;
  if (app.prefs.eq_preset) {
    const auto it = std::find(names.begin(), names.end(), *app.prefs.eq_preset);
    if (it != names.end()) chosen = static_cast<std::size_t>(it - names.begin());
  }
  if (auto picked = pick_list(ui, "eq-presets", names, chosen, "Presets", 160.0f)) {
    emit(ui, EqMsg(msg::EqPresetPicked{names[*picked]}));
  }
  ui.same_line(6.0f);
  if (text_small(ui, "eq-delete", "Delete", eq_panel::can_delete(app))) emit(ui, EqMsg(msg::DeletePreset{}));
  // Auto EQ row.
  ui.space(0.0f, 4.0f);
  if (!app.servers.empty()) {
    const bool auto_on = app.prefs.auto_eq;
    if (pad_button(ui, "eq-auto", auto_on ? "Auto EQ On" : "Auto EQ Off", true, auto_on, 11.0f, 2.0f, 8.0f,
                   app.accent)) {
      emit(ui, EqMsg(msg::ToggleAutoEq{}));
    }
    ui.same_line(6.0f);
    const std::string note = !auto_on              ? "Off: the EQ stays as you set it"
                             : app.auto_eq_status ? *app.auto_eq_status
                                                  : "Learns from the EQ you choose for each song";
    // The note wraps in what the two buttons leave of the row.
    const float forget_w = ui.button_width("Forget", 11.0f);
    ui.text_wrapped("eq-auto-note", note, FontFace::Mono, 10.0f, palette::muted,
                    std::max(width - ImGui::GetCursorPosX() - 6.0f - forget_w, 40.0f));
    ui.same_line(6.0f);
    if (text_small(ui, "eq-forget", "Forget", auto_on)) emit(ui, EqMsg(msg::ForgetEq{}));
  } else {
    ui.text_wrapped("eq-auto-note", "Auto EQ needs a server (Settings): it learns there, for all your apps.",
                    FontFace::Mono, 10.0f, palette::muted, std::max(width - ImGui::GetCursorPosX(), 40.0f));
  }
  // Preset name row.
  ui.space(0.0f, 4.0f);
  // The field edits a copy because App is const. PresetNameChanged goes out before SavePreset, so
  // Enter in the same frame as the last keystroke does not overtake the new name.
  std::string typed = app.preset_name;
  const auto field = ui.text_field("eq-preset-name", typed, "Preset name", 180.0f);
  if (field.changed) emit(ui, EqMsg(msg::PresetNameChanged{typed}));
  if (field.entered) emit(ui, EqMsg(msg::SavePreset{}));
  ui.same_line(6.0f);
  if (text_small(ui, "eq-save", "Save preset", !is_blank(app.preset_name))) emit(ui, EqMsg(msg::SavePreset{}));
  // Sliders, then the hint row.
  const float top = ImGui::GetCursorScreenPos().y + 8.0f;
  const float hint_h = 16.0f;
  const float bottom = area.top + area.visible - hint_h - 8.0f;
  const float h = std::max(bottom - top, 60.0f);
  // Eleven columns, a 1-pixel rule and eleven 4-pixel gaps share the width: 485 gives (485 - 1 -
  // 44) / 11 = 40 each. Below 265 the columns stay at 20 and run past the right edge.
  const float col_w = std::max((width - 1.0f - 4.0f * 11.0f) / 11.0f, 20.0f);
  float x = rect.x;
  slider_column(app, ui, "eq-pre", "PRE", eq.preamp_db, Rect{x, top, col_w, h}, std::nullopt);
  x += col_w + 4.0f;
  ui.fill("eq-rule", Rect{x, top, 1.0f, h}, style::swatch(palette::line));
  x += 1.0f + 4.0f;
  for (std::size_t i = 0; i < kBands.size(); ++i) {
    slider_column(app, ui, "eq-band-" + std::to_string(i), kBands[i], eq.gains_db[i], Rect{x, top, col_w, h}, i);
    x += col_w + 4.0f;
  }
  const float hy = top + h + 8.0f;
  ui.text_at("eq-hint", Point{rect.x, hy}, "Ctrl+click a slider to reset it", FontFace::Mono, 10.0f, palette::muted);
  char range[32];
  // Prints "±12 dB". The number is written apart from the limits passed to step_slider, so the two
  // must change together.
  std::snprintf(range, sizeof range, "\xC2\xB1%.0f dB", 12.0);
  const Point rm = ui.measure(range, FontFace::Mono, 10.0f);
  ui.text_at("eq-range", Point{rect.x + width - rm.x, hy}, range, FontFace::Mono, 10.0f, palette::muted);
  ui.end_scroll();
}

}  // namespace tavro::gui
