// The window's own GL renderer leaves out triangles and joins draw commands:
// what it draws must be what ImGui's own GL backend draws of the same frame,
// pixel for pixel, at the clip edges where leaving out and joining decide.

#include "gui/runtime/render_gl.h"
#include "harness.h"

#include <backends/imgui_impl_opengl3.h>
#include <algorithm>
#include <imgui.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

namespace tavro_test {
namespace {

using namespace tavro::gui;

// Shapes around clip rectangles with fractional edges: some wholly outside
// (left out), some a fraction of a pixel over an edge (kept, under their own
// scissor), text cut at an edge, and neighbouring clip rectangles whose
// shapes fit inside them (joined).
void edges(const App&, Ui&) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImU32 white = IM_COL32(255, 255, 255, 255);
  const ImU32 half = IM_COL32(40, 200, 90, 128);
  const float offsets[] = {0.0f, 0.2f, 0.4f, 0.5f, 0.6f, 0.9f};
  float x = 20.0f;
  for (const float f : offsets) {
    const ImVec2 a(x + f, 40.3f), b(x + 30.0f + f, 90.7f);
    list->PushClipRect(a, b, true);
    // Over each edge by less than a pixel, by more, and far outside.
    list->AddRectFilled(ImVec2(a.x - 0.3f, a.y - 0.6f), ImVec2(b.x + 0.45f, a.y + 8.0f), half, 3.0f);
    list->AddTriangleFilled(ImVec2(b.x + 0.1f, a.y + 10.0f), ImVec2(b.x + 0.49f, a.y + 30.0f), ImVec2(b.x + 5.0f, a.y + 20.0f), white);
    list->AddTriangleFilled(ImVec2(a.x - 4.0f, b.y - 4.0f), ImVec2(a.x - 0.2f, b.y + 2.0f), ImVec2(a.x - 0.6f, b.y - 1.0f), white);
    list->AddRectFilled(ImVec2(a.x + 40.0f, a.y), ImVec2(a.x + 60.0f, b.y), white);  // wholly outside
    list->AddText(ImVec2(a.x + 2.0f, a.y + 30.0f), white, "Clipped text");
    list->AddCircleFilled(ImVec2(a.x + 15.0f, b.y), 6.0f, half);
    list->PopClipRect();
    // Inside a smaller clip rectangle within the one before: drawn under that one's scissor.
    list->PushClipRect(ImVec2(a.x + 5.0f, a.y + 40.0f), ImVec2(a.x + 25.0f, a.y + 50.0f), true);
    list->AddRectFilled(ImVec2(a.x + 6.0f, a.y + 41.0f), ImVec2(a.x + 24.0f, a.y + 49.0f), half);
    list->PopClipRect();
    x += 45.0f;
  }
  // Each inside its own clip rectangle: one draw for all of them.
  x = 20.0f;
  for (const float f : offsets) {
    list->PushClipRect(ImVec2(x, 100.0f), ImVec2(x + 30.0f, 130.0f), true);
    list->AddRect(ImVec2(x + 2.0f + f, 102.0f), ImVec2(x + 28.0f, 128.0f - f), white, 4.0f, 0, 1.0f);
    list->PopClipRect();
    x += 45.0f;
  }
}

class RenderGl : public WindowHarness {
 protected:
  // The last frame's draw data drawn again by ImGui's own backend.
  std::vector<std::uint8_t> drawn_by_imgui() {
    int fw = 0, fh = 0;
    SDL_GL_GetDrawableSize(runtime().window(), &fw, &fh);
    EXPECT_TRUE(ImGui_ImplOpenGL3_Init("#version 330 core"));
    // Its shaders; the font texture it makes with them is of a spare atlas,
    // so that the window's own stays as drawn.
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas* fonts = io.Fonts;
    ImFontAtlas spare;
    io.Fonts = &spare;
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts = fonts;
    glViewport(0, 0, fw, fh);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(10.0f / 255.0f, 11.0f / 255.0f, 13.0f / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    std::vector<std::uint8_t> px(static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    ImGui_ImplOpenGL3_Shutdown();
    // GL's rows run bottom-up.
    const std::size_t row = static_cast<std::size_t>(fw) * 4;
    for (int y = 0; y < fh / 2; ++y) {
      std::swap_ranges(px.begin() + y * row, px.begin() + (y + 1) * row, px.begin() + (fh - 1 - y) * row);
    }
    return px;
  }
};

TEST_F(RenderGl, DrawsWhatImGuisOwnBackendDrawsWithFewerTrianglesAndCalls) {
  open(make_app({}, {}), edges);
  step(2);
  const std::vector<std::uint8_t> ours = frame_pixels();
  int commands = 0, triangles = 0;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    commands += data->CmdLists[l]->CmdBuffer.Size;
    triangles += data->CmdLists[l]->IdxBuffer.Size / 3;
  }
  // The fixture reaches both shortcuts, or the comparison proves nothing.
  EXPECT_LT(runtime().draw_calls(), commands);
  EXPECT_LT(static_cast<int>(runtime().triangles()), triangles);

  const std::vector<std::uint8_t> theirs = drawn_by_imgui();
  ASSERT_EQ(ours.size(), theirs.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < ours.size(); i += 4) {
    if (!std::equal(ours.begin() + i, ours.begin() + i + 4, theirs.begin() + i)) ++differing;
  }
  EXPECT_EQ(differing, 0u) << "pixels that differ from ImGui's own backend";
}

}  // namespace
}  // namespace tavro_test
