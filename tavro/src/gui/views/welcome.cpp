/*
 * Lays out the first-start page from top to bottom in a scroll area, as wrapped texts with buttons
 * between them. A pressed button changes nothing here: it emits a BrowseMsg and the page goes on
 * to its end. The scroll area and the pushed spacing are closed at the bottom, so a return added
 * halfway would leave them open.
 */
#include "gui/views/welcome.h"

#include "base/text.h"
#include "gui/app/sinks.h"
#include "gui/runtime/side_widgets.h"
#include "gui/runtime/ui.h"

#include <imgui.h>

#include <algorithm>

namespace tavro::gui {

namespace {

constexpr Color kBright = rgb(230, 230, 230);
constexpr Color kMuted = rgb(138, 143, 152);

// Places an invisible item first, then paints the box and label over its rectangle, so the look
// follows this frame's pointer state. True on the frame the click completes.
bool welcome_button(Ui& ui, std::string_view id, std::string_view label, Color accent) {
  ImFont* font = ui.font(FontFace::Sans, 13.0f);
  // Without a font the current one stays in use, and the pop below is skipped too, which keeps
  // ImGui's font stack balanced.
  if (font) ImGui::PushFont(font);
  // The item's own name is the same for each button, so this pushed id is what tells them apart.
  ImGui::PushID(id.data(), id.data() + id.size());
  const ImVec2 text = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  // Adds 14 pixels at each side and 6 above and below: a text 100 wide gives a button 128 wide.
  // The label's offset below uses the same 14 and 6.
  const bool pressed = ImGui::InvisibleButton("##w", ImVec2(text.x + 28.0f, text.y + 12.0f));
  const WidgetStatus status = ImGui::IsItemActive()    ? WidgetStatus::Pressed
                              : ImGui::IsItemHovered() ? WidgetStatus::Hovered
                                                       : WidgetStatus::Rest;
  const Look look = style::plain_button(status);
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const auto c = [](Color k) { return ImGui::ColorConvertFloat4ToU32(ImVec4(k.r, k.g, k.b, k.a)); };
  ui.box(Rect{a.x, a.y, b.x - a.x, b.y - a.y}, look);
  list->AddText(ImVec2(a.x + 14.0f, a.y + 6.0f), c(accent), label.data(), label.data() + label.size());
  ImGui::PopID();
  if (font) ImGui::PopFont();
  ui.record_last(id, "button", label, true, false);
  return pressed;
}

}  // namespace

void welcome_view(Ui& ui, Rect rect, const std::optional<std::filesystem::path>& music_folder, Color accent) {
  // A short window scrolls to what lies below.
  const ScrollArea area = ui.begin_scroll("welcome", rect);
  // An area 300 wide gives 292, one 600 wide gives 480, and one 5 wide gives 1 rather than a
  // negative width.
  const float width = std::max(std::min(area.width - 8.0f, 480.0f), 1.0f);
  ImGui::SetCursorPosY(4.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f, 10.0f));
  ui.text_wrapped("welcome-title", "Welcome to Tavro", FontFace::Sans, 20.0f, kBright, width);
  ui.text_wrapped("welcome-intro", "Tavro plays the music you own. Tell it where your music is:", FontFace::Sans, 13.0f,
                  kBright, width);
  if (welcome_button(ui, "welcome-add", "Add a music folder\xE2\x80\xA6", accent)) {
    emit(ui, BrowseMsg(msg::AddMusicFolder{}));
  }
  if (music_folder) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f, 6.0f));
    ui.text_wrapped("welcome-or", "or use this computer's Music folder:", FontFace::Sans, 12.0f, kMuted, width);
    // The conversion is for display; the message below carries the path itself, unconverted.
    ui.text_wrapped("welcome-folder", tavro_core::text::lossy_utf8(music_folder->string()), FontFace::Sans, 12.0f,
                    kBright, width);
    if (welcome_button(ui, "welcome-use", "Use this folder", accent)) {
      emit(ui, BrowseMsg(msg::UseMusicFolder{*music_folder}));
    }
    ImGui::PopStyleVar();
  }
  ui.text_wrapped("welcome-note",
                  "Music can be on this computer, an external drive or a network share (a NAS). Tavro only reads it: "
                  "it never changes, moves or deletes your music. Add more folders later with Browse \xE2\x80\xBA "
                  "Add\xE2\x80\xA6, and take one away with Remove.",
                  FontFace::Sans, 12.0f, kMuted, width);
  ui.space(0.0f, 4.0f);
  ui.text_wrapped("welcome-server", "Have a Tavro server? Connect to it instead, or as well:", FontFace::Sans, 12.0f,
                  kMuted, width);
  if (welcome_button(ui, "welcome-settings", "Set up a server in Settings", accent)) {
    emit(ui, BrowseMsg(msg::SelectTab{3}));
  }
  ImGui::PopStyleVar();
  ui.space(0.0f, 4.0f);
  ui.end_scroll();
}

}  // namespace tavro::gui
