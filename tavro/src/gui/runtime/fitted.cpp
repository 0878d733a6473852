/*
 * Cuts a line of text to a given width and offers the full text on hover. text_fitted draws what
 * fit_with_ellipsis returns and treats any difference from the label as a cut.
 */
#include "gui/runtime/fitted.h"

#include "base/text.h"

#include <imgui.h>

#include <vector>

namespace tavro::gui {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// Beyond this a tooltip wraps.
constexpr float kTooltipWidth = 480.0f;

std::string with_ellipsis(std::string_view head) {
  std::size_t end = head.size();
  while (end > 0 && (head[end - 1] == ' ' || head[end - 1] == '\t')) --end;
  std::string out(head.substr(0, end));
  out += kEllipsis;
  return out;
}

}  // namespace

std::string fit_with_ellipsis(Ui& ui, std::string_view label, FontFace face, float size, float width) {
  if (ui.measure(label, face, size).x <= width) return std::string(label);
  // The code point boundaries; the widest start that fits is found by halving.
  std::vector<std::size_t> ends;
  for (std::size_t pos = 0; pos < label.size();) {
    tavro_core::text::next_code_point(label, pos);
    ends.push_back(pos);
  }
  // Halving relies on longer starts being wider. With 8 code points of which 5 fit, mid goes 4, 6,
  // 5 and lo ends at 5, so ends[4] closes the fifth.
  std::size_t lo = 0, hi = ends.size();  // starts of ends[0, lo) fit; none from hi on
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (ui.measure(with_ellipsis(label.substr(0, ends[mid])), face, size).x <= width) lo = mid + 1;
    else hi = mid;
  }
  return with_ellipsis(label.substr(0, lo == 0 ? 0 : ends[lo - 1]));
}

bool text_fitted(Ui& ui, std::string_view id, Point at, float width, std::string_view label, FontFace face,
                 float size, Color color) {
  const std::string shown = fit_with_ellipsis(ui, label, face, size, width);
  const bool cut = shown != label;
  ui.text_at(id, at, shown, face, size, color);
  // ImGui answers for the item submitted last, so nothing may be drawn between the line and this
  // test.
  if (cut && ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kTooltipWidth);
    std::string tip_id(id);
    tip_id += "/tooltip";
    ui.text(tip_id, label, face, size, palette::bright);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  return cut;
}

}  // namespace tavro::gui
