/*
 * Draws four immediate-mode widgets and reports what the user did to them in the current frame.
 * The slider, check box and button each lay an invisible ImGui button for input, read its state,
 * then paint over it through the window's draw list, while the pick list recolours ImGui's own
 * combo. The caller owns each value: it passes the current one in and has to store the returned
 * change for later frames to show it. Between frames only the slider leaves something behind, two
 * flags in ImGui's state storage that tie press, drag and release into one edit.
 */
#include "gui/runtime/side_widgets.h"

#include "gui/runtime/ui.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace tavro::gui {

namespace {

ImU32 col(Color c) { return ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, c.a)); }

// Holds a font for the rest of the enclosing function. A null font leaves the current one in
// place, and both ends test the same pointer, so pushes and pops stay paired. Copying is deleted
// because a copy would pop a second time.
struct FontScope {
  ImFont* font;
  FontScope(Ui& ui, FontFace face, float size) : font(ui.font(face, size)) {
    if (font) ImGui::PushFont(font);
  }
  ~FontScope() {
    if (font) ImGui::PopFont();
  }
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;
};

std::string value_label(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
  return buf;
}

}  // namespace

// Steps are counted from min, not from zero: with min 1, max 10 and step 4, 9.5 becomes 1 + 2 * 4
// = 9. Rounding can overshoot, hence the second clamp: from 0 to 10 by 4, 10 rounds to 12 and
// comes back as 10, so max is reachable even off the grid. A step of zero or less only clamps. min
// must not exceed max, as std::clamp requires.
float snap(float value, float min, float max, float step) {
  if (!std::isfinite(value)) return min;
  float v = std::clamp(value, min, max);
  if (step > 0.0f) v = min + std::round((v - min) / step) * step;
  return std::clamp(v, min, max);
}

SliderEvents step_slider(Ui& ui, std::string_view id, Rect rect, float value, float min, float max, float step,
                         float reset, bool vertical, Color accent) {
  SliderEvents ev;
  // The id goes in as a begin and end pair because a string_view need not end in a null. It also
  // keeps the fixed "##" names below apart from those of other sliders.
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGui::SetCursorScreenPos(ImVec2(rect.x, rect.y));
  // ImGui asserts on a button of zero size, so a collapsed rectangle still gets one pixel each
  // way.
  ImGui::InvisibleButton("##s", ImVec2(std::max(rect.w, 1.0f), std::max(rect.h, 1.0f)));
  const bool active = ImGui::IsItemActive();
  const bool hovered = ImGui::IsItemHovered();
  const bool activated = ImGui::IsItemActivated();
  const bool ended = ImGui::IsItemDeactivated();
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID edited_key = ImGui::GetID("##edited");
  const ImGuiID reset_key = ImGui::GetID("##reset");
  const ImGuiIO& io = ImGui::GetIO();
  // A new press forgets the previous edit and latches Ctrl. Letting go of Ctrl while the button is
  // held therefore does not turn a reset into a drag.
  if (activated) {
    storage->SetBool(edited_key, false);
    storage->SetBool(reset_key, io.KeyCtrl);
  }
  const bool resetting = storage->GetBool(reset_key, false);
  // An empty range would divide by zero further down; a span of 1 puts the handle at min instead.
  const float span = max > min ? max - min : 1.0f;
  if (active) {
    float v = reset;
    if (!resetting) {
      // The pointer's place along the track, from 0 to 1, with the vertical axis flipped since
      // screen y grows downwards. For y 100, height 200 and the mouse at 150, t is 0.75, which
      // gives 1.5 in a range of 0 to 2.
      const float t = vertical ? (rect.h > 0.0f ? 1.0f - (io.MousePos.y - rect.y) / rect.h : 0.0f)
                               : (rect.w > 0.0f ? (io.MousePos.x - rect.x) / rect.w : 0.0f);
      v = min + std::clamp(t, 0.0f, 1.0f) * span;
    }
    v = snap(v, min, max, step);
    // The press itself counts as an edit even when the value stays the same. After that a move is
    // reported only when the snapped value differs from the caller's, so holding still is silent
    // once the caller has stored it.
    if (activated || v != snap(value, min, max, step)) {
      ev.moved = v;
      storage->SetBool(edited_key, true);
    }
  }
  if (ended) ev.released = storage->GetBool(edited_key, false);
  ImGui::PopID();
  // Drawing the new value at once keeps the handle under the pointer in the frame of the move,
  // before the caller has stored it.
  const float shown = ev.moved.value_or(snap(value, min, max, step));
  const SliderLook look = style::slider(accent, active ? WidgetStatus::Pressed
                                                       : hovered ? WidgetStatus::Hovered
                                                                 : WidgetStatus::Rest);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float t = (shown - min) / span;
  const float half = look.rail_thickness / 2.0f;
  if (vertical) {
    const float cx = rect.x + rect.w / 2.0f;
    const float hy = rect.y + (1.0f - t) * rect.h;
    // The vertical fill grows from the value 0, not from the bottom: in a range of -12 to 12 it
    // starts halfway up. When 0 lies outside the range, the clamp moves the start to the nearer
    // end.
    const float zero = rect.y + (1.0f - std::clamp((0.0f - min) / span, 0.0f, 1.0f)) * rect.h;
    list->AddRectFilled(ImVec2(cx - half, rect.y), ImVec2(cx + half, rect.y + rect.h), col(look.rail), look.rail_radius);
    list->AddRectFilled(ImVec2(cx - half, std::min(hy, zero)), ImVec2(cx + half, std::max(hy, zero)), col(look.filled),
                        look.rail_radius);
    const float hw = look.handle_width / 2.0f;
    list->AddRectFilled(ImVec2(rect.x, hy - hw), ImVec2(rect.x + rect.w, hy + hw), col(look.handle),
                        look.handle_radius);
  } else {
    const float cy = rect.y + rect.h / 2.0f;
    const float hx = rect.x + t * rect.w;
    list->AddRectFilled(ImVec2(rect.x, cy - half), ImVec2(rect.x + rect.w, cy + half), col(look.rail), look.rail_radius);
    list->AddRectFilled(ImVec2(rect.x, cy - half), ImVec2(hx, cy + half), col(look.filled), look.rail_radius);
    const float hw = look.handle_width / 2.0f;
    list->AddRectFilled(ImVec2(hx - hw, rect.y), ImVec2(hx + hw, rect.y + rect.h), col(look.handle),
                        look.handle_radius);
  }
  ui.record_last(id, "slider", value_label(shown), true, false);
  return ev;
}

std::optional<std::size_t> pick_list(Ui& ui, std::string_view id, std::span<const std::string> options,
                                     std::optional<std::size_t> selected, std::string_view placeholder, float width) {
  std::optional<std::size_t> picked;
  FontScope font(ui, FontFace::Sans, 12.0f);
  const std::string shown = selected && *selected < options.size() ? options[*selected] : std::string(placeholder);
  ImGui::SetNextItemWidth(width);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10.0f, 5.0f));
  const auto v4 = [](Color c) { return ImVec4(c.r, c.g, c.b, c.a); };
  ImGui::PushStyleColor(ImGuiCol_FrameBg, v4(palette::surface));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, v4(palette::hover));
  ImGui::PushStyleColor(ImGuiCol_Button, v4(palette::surface));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, v4(palette::hover));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, v4(palette::surface));
  ImGui::PushStyleColor(ImGuiCol_Header, v4(palette::pressed));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, v4(palette::hover));
  ImGui::PushStyleColor(ImGuiCol_Text, selected ? ImVec4(palette::bright.r, palette::bright.g, palette::bright.b, 1.0f)
                                                : ImVec4(palette::muted.r, palette::muted.g, palette::muted.b, 1.0f));
  // An open list's popup is the last item once BeginCombo returns: the
  // box's own rectangle is taken before.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The frame height includes the padding pushed above, so it has to be read after that push: a 12
  // pixel font gives 12 + 2 * 5 = 22.
  const Rect box{at.x, at.y, width, ImGui::GetFrameHeight()};
  const bool open = ImGui::BeginCombo(("##" + std::string(id)).c_str(), shown.c_str());
  // Text was pushed last, so this one pop removes it and the options do not take on the box's
  // bright or muted colour. The other seven colours stay until after the list.
  ImGui::PopStyleColor();
  ui.record_at(id, "pick_list", box, shown, true, open);
  if (open) {
    // A press outside the open list closes it before the widgets after it
    // are drawn, so the press goes on to what it hit; left to ImGui, the
    // list would close only at the frame's end and the press go nowhere.
    const ImGuiIO& io = ImGui::GetIO();
    // While the combo is open the current window is its popup, so these are the list's bounds. A
    // press on the box is left out of the test below because the combo handles that itself.
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    const Rect list{pos.x, pos.y, size.x, size.y};
    const bool outside = !list.contains(io.MousePos.x, io.MousePos.y) && !box.contains(io.MousePos.x, io.MousePos.y);
    if (outside && (io.MouseClicked[0] || io.MouseClicked[1])) ImGui::CloseCurrentPopup();
    for (std::size_t i = 0; i < options.size() && !outside; ++i) {
      // The index keeps two options with the same text from sharing an ImGui id.
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(options[i].c_str(), selected == i)) picked = i;
      ImGui::PopID();
      ui.record_last(std::string(id) + "/option-" + std::to_string(i), "button", options[i], true, selected == i);
    }
    ImGui::EndCombo();
  }
  ImGui::PopStyleColor(7);
  ImGui::PopStyleVar();
  return picked;
}

// Keeps no state: it draws `checked` as given and returns the press, so the tick changes once the
// caller passes the flipped value. The label is part of the hit area: text 40 wide makes it 16 + 8
// + 40 = 64.
bool check_box(Ui& ui, std::string_view id, std::string_view label, bool checked) {
  FontScope font(ui, FontFace::Sans, 12.0f);
  ImGui::PushID(id.data(), id.data() + id.size());
  // Taken before the button, which moves the cursor on.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 text = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  const float box = 16.0f;
  const bool pressed = ImGui::InvisibleButton("##c", ImVec2(box + 8.0f + text.x, std::max(box, text.y)));
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 b0(at.x, at.y);
  const ImVec2 b1(at.x + box, at.y + box);
  ui.box(Rect{b0.x, b0.y, box, box},
         Look{checked ? palette::accent : (hovered ? palette::hover : palette::surface), std::nullopt,
              Border{palette::line, 1.0f, 3.0f}});
  if (checked) {
    list->AddLine(ImVec2(at.x + 4, at.y + 8), ImVec2(at.x + 7, at.y + 11), col(palette::background), 2.0f);
    list->AddLine(ImVec2(at.x + 7, at.y + 11), ImVec2(at.x + 12, at.y + 5), col(palette::background), 2.0f);
  }
  list->AddText(ImVec2(at.x + box + 8.0f, at.y + (box - text.y) / 2.0f), col(palette::bright), label.data(),
                label.data() + label.size());
  ImGui::PopID();
  ui.record_last(id, "check_box", label, true, checked);
  return pressed;
}

// The size follows the label: text of 30 by 12 with pad_x 10 and pad_y 4 gives a button of 50 by
// 20.
bool pad_button(Ui& ui, std::string_view id, std::string_view label, bool enabled, bool selected, float size,
                float pad_y, float pad_x, Color accent) {
  FontScope font(ui, FontFace::Sans, size);
  ImGui::PushID(id.data(), id.data() + id.size());
  const ImVec2 text = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ImGui::InvisibleButton("##b", ImVec2(text.x + 2.0f * pad_x, text.y + 2.0f * pad_y));
  ImGui::EndDisabled();
  const bool hovered = enabled && ImGui::IsItemHovered();
  const bool active = enabled && ImGui::IsItemActive();
  // Disabled outranks the rest, and pressed comes before hovered because a held button is usually
  // hovered too.
  const WidgetStatus status = !enabled ? WidgetStatus::Disabled
                              : active  ? WidgetStatus::Pressed
                              : hovered ? WidgetStatus::Hovered
                                        : WidgetStatus::Rest;
  const Look look = style::toggle_button(accent, selected, status);
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  ui.box(Rect{a.x, a.y, b.x - a.x, b.y - a.y}, look);
  ImDrawList* list = ImGui::GetWindowDrawList();
  // toggle_button picks the text colour from the selection alone, so a disabled but selected
  // button would keep its accent text without this.
  const Color fg = enabled ? look.text.value_or(palette::bright) : palette::muted;
  list->AddText(ImVec2(a.x + pad_x, a.y + pad_y), col(fg), label.data(), label.data() + label.size());
  ImGui::PopID();
  ui.record_last(id, "button", label, enabled, selected);
  return pressed && enabled;
}

}  // namespace tavro::gui
