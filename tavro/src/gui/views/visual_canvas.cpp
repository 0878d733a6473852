#include "gui/views/visual_canvas.h"

#include "gui/app/sinks.h"
#include "gui/runtime/textures.h"
#include "gui/runtime/ui.h"

#include <imgui.h>

#include <cstdint>

namespace tavro::gui::visual {

namespace {

ImU32 col(Color c) { return ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, c.a)); }

// The waterfall's one texture, refilled in place whenever the feed made a
// new image.
constexpr TextureKey kWaterfallKey{0xF1A7'0000'0000'0001ull, 0};

struct Uploaded {
  const TextureCache* cache = nullptr;
  std::uint64_t image = 0;
};

std::optional<unsigned> waterfall_texture(Ui& ui, const VisualState& state) {
  TextureCache* cache = ui.textures();
  if (!cache || !state.waterfall_id) return std::nullopt;
  // Window thread only, like the cache itself.
  static Uploaded uploaded;
  if (uploaded.cache != cache || uploaded.image != *state.waterfall_id || !cache->contains(kWaterfallKey)) {
    cache->update(kWaterfallKey, state.waterfall_image, ui.frame());
    uploaded = Uploaded{cache, *state.waterfall_id};
  }
  return cache->draw(kWaterfallKey, ui.frame());
}

}  // namespace

void render_shapes(Ui& ui, const Shapes& shapes, float x0, float y0, std::optional<unsigned> image_texture) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImFont* mono = nullptr;
  float mono_size = 0.0f;
  const ImDrawListFlags flags = list->Flags;
  for (const Shape& s : shapes.items) {
    const ImVec2 a(x0 + s.rect.x, y0 + s.rect.y);
    const ImVec2 b(a.x + s.rect.w, a.y + s.rect.h);
    switch (s.kind) {
      case ShapeKind::Rect: list->AddRectFilled(a, b, col(s.color)); break;
      case ShapeKind::Gradient: {
        const ImU32 top = col(s.color);
        const ImU32 bottom = col(s.bottom);
        list->AddRectFilledMultiColor(a, b, top, top, bottom, bottom);
        break;
      }
      case ShapeKind::Polygon: {
        ImVec2 pts[8];
        const auto span = shapes.points_of(s);
        const std::size_t n = std::min<std::size_t>(span.size(), 8);
        for (std::size_t i = 0; i < n; ++i) pts[i] = ImVec2(x0 + span[i].x, y0 + span[i].y);
        // Neighbouring quads of one area: their fringes would show as seams.
        list->Flags &= ~ImDrawListFlags_AntiAliasedFill;
        list->AddConvexPolyFilled(pts, static_cast<int>(n), col(s.color));
        list->Flags = flags;
        break;
      }
      case ShapeKind::Polyline: {
        const auto span = shapes.points_of(s);
        // Drawn in runs of a fixed buffer, each sharing its first point with
        // the previous run's last, so nothing is allocated here.
        constexpr std::size_t kRun = 256;
        ImVec2 pts[kRun];
        for (std::size_t start = 0; start + 1 < span.size(); start += kRun - 1) {
          const std::size_t n = std::min(kRun, span.size() - start);
          for (std::size_t i = 0; i < n; ++i) pts[i] = ImVec2(x0 + span[start + i].x, y0 + span[start + i].y);
          list->AddPolyline(pts, static_cast<int>(n), col(s.color), ImDrawFlags_None, s.width);
        }
        break;
      }
      case ShapeKind::Text: {
        if (!mono || mono_size != s.width) {
          mono = ui.font(FontFace::Mono, s.width);
          mono_size = s.width;
        }
        const std::string_view t = shapes.text_of(s);
        list->AddText(mono ? mono : ImGui::GetFont(), s.width, a, col(s.color), t.data(), t.data() + t.size());
        break;
      }
      case ShapeKind::Image:
        if (image_texture) {
          list->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(*image_texture)), a, b);
        }
        break;
    }
  }
}

void draw_canvas(Ui& ui, const VisualState& state, Color accent, Rect rect) {
  if (!(rect.w >= 1.0f && rect.h >= 1.0f)) return;
  // Reused from draw to draw for its storage; the window thread is the only
  // one that draws.
  static Shapes shapes;
  draw(state, accent, Size{rect.w, rect.h}, Clock::now(), shapes);
  std::optional<unsigned> texture;
  if (state.waterfall_id) texture = waterfall_texture(ui, state);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PushClipRect(ImVec2(rect.x, rect.y), ImVec2(rect.x + rect.w, rect.y + rect.h), true);
  render_shapes(ui, shapes, rect.x, rect.y, texture);
  list->PopClipRect();
}

void widget(Ui& ui, const VisualState& state, Color accent, Rect rect) {
  // The border lies in the padding, outside the canvas's clip: drawn with
  // the fill, the canvas cannot cover it.
  ui.box(rect, style::accent_box(accent));
  const Rect canvas = padded(rect, 4.0f, 4.0f);
  draw_canvas(ui, state, accent, canvas);
  const PointerEvents ev = ui.pointer_area("visual-canvas", canvas, Cursor::Hand);
  if (ev.pressed) emit(ui, LayoutMsg(msg::ToggleVisualFamily{}));
  if (ev.right_pressed) emit(ui, LayoutMsg(msg::NextVisualStyle{}));
}

}  // namespace tavro::gui::visual
