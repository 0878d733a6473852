// Rounded boxes drawn from the atlas's baked corners look like ImGui's own
// arcs and anti-aliased lines, at every zoom the atlas is built for.

#include "harness.h"

#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tavro_test {
namespace {

using namespace tavro::gui;

class Boxes : public WindowHarness {};

ImU32 u32(Color c) { return ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, c.a)); }

// ImGui's arcs as the boxes were drawn before the corners were baked: the
// fill's rim left out under an opaque border.
void imgui_box(ImVec2 a, ImVec2 b, const Look& look) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImDrawListFlags flags = list->Flags;
  if (look.border.width >= 1.0f && look.border.color.a >= 1.0f) list->Flags &= ~ImDrawListFlags_AntiAliasedFill;
  if (look.background) list->AddRectFilled(a, b, u32(*look.background), look.border.radius);
  list->Flags = flags;
  if (look.border.width > 0.0f) list->AddRect(a, b, u32(look.border.color), look.border.radius, 0, look.border.width);
}

struct Case {
  const char* name;
  Look look;
};

TEST_F(Boxes, BakedCornersMatchImGuisArcsAtEveryZoom) {
  // White on black, so that a corner mirrored the wrong way or a side off
  // by a pixel shows at full strength.
  const Color white = rgb(255, 255, 255);
  const Color grey = rgb(128, 128, 128);
  const std::vector<Case> cases = {
      {"opaque border over a fill, radius 3", Look{grey, std::nullopt, Border{white, 1.0f, 3.0f}}},
      {"opaque border over a fill, radius 4", Look{grey, std::nullopt, Border{white, 1.0f, 4.0f}}},
      {"opaque border over a fill, radius 6", Look{grey, std::nullopt, Border{white, 1.0f, 6.0f}}},
      {"half-clear border, no fill", Look{std::nullopt, std::nullopt, Border{with_alpha(white, 0.5f), 1.0f, 6.0f}}},
      {"fill alone", Look{white, std::nullopt, Border{Color{}, 0.0f, 4.0f}}},
  };
  auto current = std::make_shared<std::size_t>(0);
  open(make_app({}, {}), [current, cases](const App&, Ui& ui) {
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(200, 60), IM_COL32(0, 0, 0, 255));
    const Look& look = cases[*current].look;
    ui.box(Rect{10, 10, 60, 30}, look);
    imgui_box(ImVec2(110, 10), ImVec2(170, 40), look);
  });
  for (const float scale : {1.0f, 1.5f, 2.0f}) {
    app().ui_scale = scale;
    step();
    runtime().settle_fonts();
    step();
    ASSERT_NE(runtime().ui().fonts, nullptr);
    ASSERT_EQ(runtime().ui().fonts->scale, scale);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(cases[i].name) + " at zoom " + std::to_string(scale));
      *current = i;
      step();
      const std::vector<std::uint8_t>& px = frame_pixels();
      const int w = frame_width();
      // The boxes and a pixel around them, in device pixels.
      const int x0 = static_cast<int>(8 * scale), x1 = static_cast<int>(72 * scale);
      const int y0 = static_cast<int>(8 * scale), y1 = static_cast<int>(42 * scale);
      const int shift = static_cast<int>(100 * scale);
      int worst = 0;
      long total = 0, lit = 0, count = 0;
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          for (int k = 0; k < 3; ++k) {
            const int ours = px[(static_cast<std::size_t>(y) * w + x) * 4 + k];
            const int theirs = px[(static_cast<std::size_t>(y) * w + x + shift) * 4 + k];
            worst = std::max(worst, std::abs(ours - theirs));
            total += std::abs(ours - theirs);
            lit += ours;
            ++count;
          }
        }
      }
      EXPECT_GT(lit, count * 3) << "the baked box was drawn";
      // The arcs differ by a part of a pixel here and there; the sides not
      // at all at whole zooms.
      EXPECT_LE(worst, 140);
      EXPECT_LE(static_cast<double>(total) / static_cast<double>(count), 2.0);
    }
  }
}

}  // namespace
}  // namespace tavro_test
