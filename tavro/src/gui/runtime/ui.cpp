/*
 * Draws one frame's widgets through ImGui and tells the caller what the pointer and keyboard did
 * to them. Most text goes the same way: pick a baked font, put right-to-left text in display
 * order, draw it, and note characters the font lacks. What must outlive a call sits in the shared
 * UiState: hover flags by id, pending focus and scroll requests, emitted messages and, when
 * recording, a list of widget records. Boxes use baked corner images where one fits and ImGui's
 * own shapes otherwise. Each begin call needs its end call, as both work on ImGui's window stack.
 */
#include "gui/runtime/ui.h"

#include "base/text.h"
#include "gui/runtime/bidi.h"
#include "gui/runtime/icons.h"
#include "gui/runtime/ui_state.h"

#include <imgui.h>
#include <algorithm>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tavro::gui {

namespace {

ImU32 col(Color c) { return ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, c.a)); }

// Looks for the exact size first, then for the closest size of the same face. Null means no fonts
// are set or the face has none; callers then draw with ImGui's current font.
ImFont* font_for(UiState& state, FontFace face, float size) {
  if (!state.fonts) return nullptr;
  auto it = state.fonts->fonts.find(FontKey{face, size});
  if (it != state.fonts->fonts.end()) return it->second;
  // The nearest baked size of the face.
  ImFont* best = nullptr;
  float gap = 1e9f;
  for (const auto& [key, font] : state.fonts->fonts) {
    if (key.face != face) continue;
    const float d = key.size > size ? key.size - size : size - key.size;
    if (d < gap) gap = d, best = font;
  }
  return best;
}

// Every atlas holds printable ASCII, and no ASCII text runs right to left.
bool ascii(std::string_view text) {
  // char may be signed, in which case UTF-8 bytes above 0x7F would be negative and pass the
  // comparison without the cast.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Collects in state.missing the characters that the font has no glyph for. Without a font there is
// nothing to check against, and plain ASCII returns before any decoding.
void note_missing(UiState& state, ImFont* font, std::string_view text) {
  if (!font || ascii(text)) return;
  // next_code_point moves pos on, which is why the loop has no step of its own.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = drawable(tavro_core::text::next_code_point(text, pos));
    if (c < 0x20) continue;
    if (!has_glyph(*font, c)) state.missing.insert(c);
  }
}

// Takes the rectangle of the last ImGui item, so it must run before another item is submitted.
// Drawing straight into the draw list in between does no harm, as that adds no item.
void record(UiState& state, std::string_view id, const char* kind, std::string_view label, bool enabled, bool on,
            bool hovered, bool active) {
  if (!state.recording) return;
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  state.records.push_back(WidgetRecord{std::string(id), kind, Rect{a.x, a.y, b.x - a.x, b.y - a.y},
                                       std::string(label), enabled, on, hovered, active});
}

// Left-to-right texts go as they are, with no lookup and no allocation.
std::string_view shown(UiState& state, std::string_view label) {
  // The result points either at the caller's text or into the cache, so it must be used before one
  // of them changes.
  if (ascii(label) || !has_right_to_left(label)) return label;
  auto [it, fresh] = state.bidi_cache.try_emplace(std::string(label));
  if (fresh) it->second = display_order(label);
  return it->second;
}

// Areas not drawn for a while go when the map has doubled since the last
// drop: a long list scrolled through leaves no trail of its rows.
void drop_stale_hover(UiState& state) {
  // With 200 entries kept by the last drop, the next one waits for 400; below 256 none happens. In
  // frame 100 the entries stamped 99 or 100 stay, since an enter or leave may still be worked out
  // from them, and those stamped 98 or earlier go.
  if (state.hover.size() < 256 || state.hover.size() < 2 * state.hover_kept) return;
  std::erase_if(state.hover, [&](const auto& entry) { return entry.second.frame + 1 < state.frame; });
  state.hover_kept = state.hover.size();
}

// The radius is compared exactly, so a size between two baked ones finds nothing. ring picks the
// image of the outline rather than that of the filled corner.
const BakedCorner* baked_corner(const UiState& state, float radius, bool ring) {
  if (!state.fonts) return nullptr;
  for (const BakedCorner& c : state.fonts->corners) {
    if (c.radius == radius && c.ring == ring) return &c;
  }
  return nullptr;
}

// The four corners of a→b from one baked image, mirrored to each side.
void corner_quads(ImDrawList* list, ImVec2 a, ImVec2 b, const BakedCorner& c, ImU32 colour) {
  // f and k are where the image starts and ends, measured inwards from the box's corner. The
  // caller must have reserved room for the four quads, as the Prim calls write without making any.
  const float k = c.size, f = c.from;
  list->PrimRectUV(ImVec2(a.x + f, a.y + f), ImVec2(a.x + k, a.y + k), ImVec2(c.u0, c.v0), ImVec2(c.u1, c.v1), colour);
  // Swapping u0 and u1 mirrors the image for the right side; swapping v0 and v1, further down,
  // does so for the bottom.
  list->PrimRectUV(ImVec2(b.x - k, a.y + f), ImVec2(b.x - f, a.y + k), ImVec2(c.u1, c.v0), ImVec2(c.u0, c.v1), colour);
  list->PrimRectUV(ImVec2(b.x - k, b.y - k), ImVec2(b.x - f, b.y - f), ImVec2(c.u1, c.v1), ImVec2(c.u0, c.v0), colour);
  list->PrimRectUV(ImVec2(a.x + f, b.y - k), ImVec2(a.x + k, b.y - f), ImVec2(c.u0, c.v1), ImVec2(c.u1, c.v0), colour);
}

// A box too small for its corners, or of a radius or width not baked, is
// left to ImGui's arcs.
bool fits(ImVec2 a, ImVec2 b, const BakedCorner* c) {
  // Two corners must fit along each side or their quads would overlap: an image of size 8 needs a
  // box of at least 16 × 16. A null corner never fits.
  return c && b.x - a.x >= 2.0f * c->size && b.y - a.y >= 2.0f * c->size;
}

// The four sides of a→b stretched from a corner image's last texels, across
// the fringe.
void side_quads(ImDrawList* list, ImVec2 a, ImVec2 b, const BakedCorner& c, ImU32 colour) {
  // Each strip lies between two corners and runs from f to x across the edge. One texture
  // coordinate is held fixed along the strip, so a single row or column of the image is stretched
  // over its whole length.
  const float k = c.size, f = c.from, x = c.cross;
  list->PrimRectUV(ImVec2(a.x + k, a.y + f), ImVec2(b.x - k, a.y + x), ImVec2(c.u_side, c.v0), ImVec2(c.u_side, c.v_cross),
                   colour);
  list->PrimRectUV(ImVec2(a.x + k, b.y - x), ImVec2(b.x - k, b.y - f), ImVec2(c.u_side, c.v_cross), ImVec2(c.u_side, c.v0),
                   colour);
  list->PrimRectUV(ImVec2(a.x + f, a.y + k), ImVec2(a.x + x, b.y - k), ImVec2(c.u0, c.v_side), ImVec2(c.u_cross, c.v_side),
                   colour);
  list->PrimRectUV(ImVec2(b.x - x, a.y + k), ImVec2(b.x - f, b.y - k), ImVec2(c.u_cross, c.v_side), ImVec2(c.u0, c.v_side),
                   colour);
}

// Needs look.background to be set, which draw_look checks. There are three ways through: baked
// corners without the rim, baked corners with it, and ImGui's rounded rectangle.
void draw_fill(const UiState& state, ImDrawList* list, ImVec2 a, ImVec2 b, const Look& look) {
  const Border& border = look.border;
  const ImU32 colour = col(*look.background);
  // A rounded fill's anti-aliased rim lies under the line of an opaque
  // border of a pixel or more, so it is left out: its fringe is most of
  // the fill's triangles, each one set up on this thread by a software
  // rasteriser.
  const bool rim_hidden = border.radius > 0.0f && border.width >= 1.0f && border.color.a >= 1.0f;
  const BakedCorner* corner = border.radius > 0.0f ? baked_corner(state, border.radius, false) : nullptr;
  if (fits(a, b, corner)) {
    const BakedCorner& c = *corner;
    const float k = c.size;
    if (rim_hidden) {
      // Four corners and three bands: 14 triangles.
      list->PrimReserve(7 * 6, 7 * 4);
      // The reservation has to match what is written: 4 corners and 3 bands are 7 quads of 6
      // indices and 4 vertices. A 100 × 40 box with k = 8 gets a middle band of 84 × 40 and two
      // side bands of 8 × 24.
      corner_quads(list, a, b, c, colour);
      list->PrimRect(ImVec2(a.x + k, a.y), ImVec2(b.x - k, b.y), colour);
      list->PrimRect(ImVec2(a.x, a.y + k), ImVec2(a.x + k, b.y - k), colour);
      list->PrimRect(ImVec2(b.x - k, a.y + k), ImVec2(b.x, b.y - k), colour);
      return;
    }
    // With its rim: the sides fade as the corners do, 22 triangles.
    const float x = c.cross;
    // 4 corners, 4 sides and 3 bands make 11 quads. The bands start at x, where the side strips
    // end, so a translucent colour isn't laid twice over the same pixels there.
    list->PrimReserve(11 * 6, 11 * 4);
    corner_quads(list, a, b, c, colour);
    side_quads(list, a, b, c, colour);
    list->PrimRect(ImVec2(a.x + k, a.y + x), ImVec2(b.x - k, b.y - x), colour);
    list->PrimRect(ImVec2(a.x + x, a.y + k), ImVec2(a.x + k, b.y - k), colour);
    list->PrimRect(ImVec2(b.x - k, a.y + k), ImVec2(b.x - x, b.y - k), colour);
    return;
  }
  // The draw list is shared by the whole window, so the flags are put back after this one shape.
  const ImDrawListFlags flags = list->Flags;
  if (rim_hidden) list->Flags &= ~ImDrawListFlags_AntiAliasedFill;
  list->AddRectFilled(a, b, colour, border.radius);
  list->Flags = flags;
}

void draw_border(const UiState& state, ImDrawList* list, ImVec2 a, ImVec2 b, const Look& look) {
  const Border& border = look.border;
  const ImU32 colour = col(border.color);
  // A ring image stands for a line of exactly one pixel; another width goes to AddRect below.
  const BakedCorner* corner = border.radius > 0.0f && border.width == 1.0f ? baked_corner(state, border.radius, true)
                                                                            : nullptr;
  if (fits(a, b, corner)) {
    // Four corners and four sides: 16 triangles.
    list->PrimReserve(8 * 6, 8 * 4);
    corner_quads(list, a, b, *corner, colour);
    side_quads(list, a, b, *corner, colour);
    return;
  }
  list->AddRect(a, b, colour, border.radius, 0, border.width);
}

// The fill goes first so that the border covers its edge; draw_fill counts on this when it leaves
// the rim out.
void draw_look(const UiState& state, ImDrawList* list, ImVec2 a, ImVec2 b, const Look& look) {
  if (look.background) draw_fill(state, list, a, b, look);
  if (look.border.width > 0.0f) draw_border(state, list, a, b, look);
}

}  // namespace

Rect Ui::viewport() const { return state_.viewport; }

void Ui::text(std::string_view id, std::string_view label, FontFace face, float size, Color color) {
  ImFont* font = font_for(state_, face, size);
  if (font) ImGui::PushFont(font);
  const std::string_view s = shown(state_, label);
  // Checks the reordered text, since those are the characters drawn.
  note_missing(state_, font, s);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(color.r, color.g, color.b, color.a));
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopStyleColor();
  if (font) ImGui::PopFont();
  // Read right after the text item: both the rectangle and the hover answer belong to the last
  // item submitted.
  record(state_, id, "text", s, true, false, ImGui::IsItemHovered(), false);
}

// Sizes itself to the label and places itself at ImGui's cursor. The invisible item comes first
// because the look depends on its status; the box and text are then painted over its rectangle, so
// this frame's hover or press shows at once.
bool Ui::button(std::string_view id, std::string_view label, bool enabled, const LookRule& rule, float size_px) {
  ImGui::PushID(id.data(), id.data() + id.size());
  ImFont* font = font_for(state_, FontFace::Sans, size_px);
  if (font) ImGui::PushFont(font);
  const std::string_view s = shown(state_, label);
  const ImVec2 text = ImGui::CalcTextSize(s.data(), s.data() + s.size());
  // 8 pixels on the left and right, 2 above and below: a label of 50 × 13 gives a button of 66 ×
  // 17. button_width adds the same 16 and must change with it.
  const ImVec2 size(text.x + 16.0f, text.y + 4.0f);
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ImGui::InvisibleButton("##b", size);
  ImGui::EndDisabled();
  const bool hovered = enabled && ImGui::IsItemHovered();
  const bool active = enabled && ImGui::IsItemActive();
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Disabled outranks the rest, and a held button shows as pressed even while it is also hovered.
  const WidgetStatus status = !enabled ? WidgetStatus::Disabled
                              : active  ? WidgetStatus::Pressed
                              : hovered ? WidgetStatus::Hovered
                                        : WidgetStatus::Rest;
  const Look look = rule(status);
  draw_look(state_, list, a, b, look);
  const Color fg = look.text.value_or(palette::bright);
  // A disabled button's text is muted whatever colour its look asks for.
  list->AddText(ImVec2(a.x + 8.0f, a.y + 2.0f), col(enabled ? fg : palette::muted), s.data(), s.data() + s.size());
  note_missing(state_, ImGui::GetFont(), s);
  record(state_, id, "button", s, enabled, false, hovered, active);
  if (font) ImGui::PopFont();
  ImGui::PopID();
  return pressed && enabled;
}

// Reports edits rather than Enter. line_input's return value is about Enter, so a change is found
// by comparing with a copy taken beforehand.
bool Ui::text_field(std::string_view id, std::string& text) {
  ImGui::PushID(id.data(), id.data() + id.size());
  // The first field with the requested id takes the request and clears it, so the focus is not
  // grabbed again in later frames. ImGui gives the focus to the next item, hence before
  // line_input.
  if (state_.focus_request && *state_.focus_request == id) {
    ImGui::SetKeyboardFocusHere();
    state_.focus_request.reset();
  }
  const std::string before = text;
  line_input("##t", nullptr, text);
  const bool changed = text != before;
  record(state_, id, "text_field", text, true, ImGui::IsItemActive(), ImGui::IsItemHovered(), ImGui::IsItemActive());
  ImGui::PopID();
  return changed;
}

// Adds no ImGui item and doesn't move the cursor: events come from the mouse position, the
// rectangle and what was remembered under this id. Most areas are nowhere near the pointer and
// leave early, without an entry in the hover map.
PointerEvents Ui::pointer_area(std::string_view id, Rect rect, Cursor cursor) {
  const ImGuiIO& io = ImGui::GetIO();
  // Hit-tested by rectangle, so a drag target sees the pointer while another
  // item is active.
  const bool inside = !state_.pointer_blocked && rect.contains(io.MousePos.x, io.MousePos.y);
  // The first area of a new frame turns this frame's list into the previous one. If a frame was
  // skipped, say from 7 to 9, the list of frame 7 says nothing about frame 8 and is emptied.
  if (state_.inside_frame != state_.frame) {
    std::swap(state_.inside_now, state_.inside_before);
    if (state_.inside_frame + 1 != state_.frame) state_.inside_before.clear();
    state_.inside_now.clear();
    state_.inside_frame = state_.frame;
  }
  const std::size_t hash = TextHash{}(id);
  const auto& before_ids = state_.inside_before;
  // The lists hold just the areas under the pointer, so a linear search is short. Two ids with the
  // same hash merely miss this shortcut; the hover map below goes by the full id.
  if (!inside && std::find(before_ids.begin(), before_ids.end(), hash) == before_ids.end()) {
    // Neither now nor in the frame before: nothing to enter or leave.
    if (state_.recording) {
      state_.records.push_back(WidgetRecord{std::string(id), "pointer_area", rect, "", true, false, false, false});
    }
    return PointerEvents{};
  }
  if (inside) state_.inside_now.push_back(hash);
  auto it = state_.hover.find(id);
  if (it == state_.hover.end()) {
    // Comes before the new entry is added, so the drop cannot take that one, and no iterator is
    // held across the erase.
    drop_stale_hover(state_);
    it = state_.hover.emplace(std::string(id), PointerHover{}).first;
  }
  PointerHover& h = it->second;
  if (h.frame != state_.frame) {
    // The first time this frame: what the last frame saw, if it drew the area.
    h.before = h.frame + 1 == state_.frame && h.inside;
    // The stamp makes a second call with this id in the same frame reuse h.before instead of
    // taking the first call's answer for the last frame's. Inside in frame 9 and outside in frame
    // 10 gives before = true and so ev.left; in frame 11 the early return applies.
    h.frame = state_.frame;
  }
  h.inside = inside;
  const bool before = h.before;
  PointerEvents ev;
  ev.hovered = inside;
  ev.entered = inside && !before;
  ev.left = !inside && before;
  ev.pressed = inside && io.MouseClicked[0];
  ev.right_pressed = inside && io.MouseClicked[1];
  // A click is the area's only when its press began here: a press that a
  // layer above took (and closed on) leaves its release to no one.
  const bool after_own_press = h.press + 1 == state_.left_presses;
  // after_own_press had to be read before this line overwrites h.press. If press 4 lands here,
  // h.press is 4 and a release counts while left_presses is still 4; once press 5 lands elsewhere,
  // the release after it is not this area's.
  if (ev.pressed) h.press = state_.left_presses;
  ev.released = inside && io.MouseReleased[0] && h.press == state_.left_presses;
  // Both presses of the pair must be this area's: the second is press 5 and h.press still held 4
  // when it came. A first press that fell on something else makes this a plain press.
  ev.double_clicked = ev.pressed && io.MouseDoubleClicked[0] && after_own_press;
  if (inside) {
    // Default leaves the cursor alone, so an area drawn over another doesn't undo the shape the
    // other asked for; of two that do ask, the later call wins.
    switch (cursor) {
      case Cursor::Default: break;
      case Cursor::Hand: ImGui::SetMouseCursor(ImGuiMouseCursor_Hand); break;
      case Cursor::ResizeNS: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS); break;
      case Cursor::ResizeEW: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW); break;
    }
  }
  if (state_.recording) {
    state_.records.push_back(
        WidgetRecord{std::string(id), "pointer_area", rect, "", true, false, inside, inside && io.MouseDown[0]});
  }
  return ev;
}

// Paints only, with no ImGui item, so the last item's state stays readable afterwards. The shapes
// are made for the rectangle's size and measured from its top left corner, which is added here.
void Ui::icon(std::string_view id, int kind, Rect rect, Color color) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImU32 c = col(color);
  for (const icons::Shape& s : icons::shapes(icons::icon_of(kind), rect.w, rect.h)) {
    // A triangle's numbers are three points; a rectangle's are x, y, width and height.
    const float* p = s.pts;
    if (s.triangle) {
      list->AddTriangleFilled(ImVec2(rect.x + p[0], rect.y + p[1]), ImVec2(rect.x + p[2], rect.y + p[3]),
                              ImVec2(rect.x + p[4], rect.y + p[5]), c);
    } else {
      list->AddRectFilled(ImVec2(rect.x + p[0], rect.y + p[1]), ImVec2(rect.x + p[0] + p[2], rect.y + p[1] + p[3]), c);
    }
  }
  if (state_.recording) state_.records.push_back(WidgetRecord{std::string(id), "icon", rect, "", true, false, false, false});
}

bool Ui::image(std::string_view id, TextureKey key, Rect rect) {
  // draw also stamps the texture with this frame, which puts it last in line for eviction.
  const std::optional<unsigned> tex = state_.textures ? state_.textures->draw(key, state_.frame) : std::nullopt;
  if (tex) {
    ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(*tex)),
                                         ImVec2(rect.x, rect.y), ImVec2(rect.x + rect.w, rect.y + rect.h));
  }
  if (state_.recording) {
    state_.records.push_back(WidgetRecord{std::string(id), "image", rect, "", true, tex.has_value(), false, false});
  }
  // False tells the caller that nothing was painted, because the texture is absent or there is no
  // cache.
  return tex.has_value();
}

bool Ui::image_fitted(std::string_view id, TextureKey key, Rect rect) {
  const auto size = state_.textures ? state_.textures->dimensions(key) : std::nullopt;
  // Without a known size there is nothing to fit. image still runs, so a record is made and the
  // result says whether anything was drawn.
  if (!size || size->first <= 0 || size->second <= 0) return image(id, key, rect);
  // The smaller ratio keeps the whole picture inside: 400 × 200 in 100 × 100 gives min(0.25, 0.5),
  // so 100 × 50 with 25 pixels free above and below. A small picture is enlarged in the same way.
  const float scale = std::min(rect.w / static_cast<float>(size->first), rect.h / static_cast<float>(size->second));
  const float w = static_cast<float>(size->first) * scale;
  const float h = static_cast<float>(size->second) * scale;
  return image(id, key, Rect{rect.x + (rect.w - w) / 2.0f, rect.y + (rect.h - h) / 2.0f, w, h});
}

// Measures the display-order text in the same font that text would pick, so the two agree. The
// font must be pushed because CalcTextSize uses the current one.
Point Ui::measure(std::string_view label, FontFace face, float size) {
  ImFont* font = font_for(state_, face, size);
  if (font) ImGui::PushFont(font);
  const std::string_view s = shown(state_, label);
  const ImVec2 m = ImGui::CalcTextSize(s.data(), s.data() + s.size());
  if (font) ImGui::PopFont();
  return Point{m.x, m.y};
}

// Moves ImGui's cursor and leaves it after the text, so whatever follows without a position of its
// own is laid out from there.
void Ui::text_at(std::string_view id, Point at, std::string_view label, FontFace face, float size, Color color) {
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y));
  text(id, label, face, size, color);
}

// Makes no record; fill does the same drawing and records it.
void Ui::box(Rect rect, const Look& look) {
  draw_look(state_, ImGui::GetWindowDrawList(), ImVec2(rect.x, rect.y), ImVec2(rect.x + rect.w, rect.y + rect.h), look);
}

namespace {

// An invisible button over the rectangle and its status this frame.
struct Pressable {
  bool pressed = false;
  bool hovered = false;
  bool active = false;
  WidgetStatus status = WidgetStatus::Rest;
};

// The item's name is fixed, so the caller must push an id of its own first or two areas in one
// window would share their state. It also moves ImGui's cursor to the rectangle.
Pressable press_area(Rect rect) {
  ImGui::SetCursorScreenPos(ImVec2(rect.x, rect.y));
  Pressable p;
  // ImGui refuses an invisible button of zero width or height, so a collapsed rectangle still gets
  // one pixel.
  p.pressed = ImGui::InvisibleButton("##b", ImVec2(std::max(rect.w, 1.0f), std::max(rect.h, 1.0f)));
  p.hovered = ImGui::IsItemHovered();
  p.active = ImGui::IsItemActive();
  // An item stays active while the button is held, so the pressed look remains when the pointer
  // slides off it.
  p.status = p.active ? WidgetStatus::Pressed : p.hovered ? WidgetStatus::Hovered : WidgetStatus::Rest;
  return p;
}

// Indexed by the value of icons::icon_of, so the order must follow that enum.
constexpr const char* kIconNames[] = {"Previous", "Play", "Pause", "Stop", "Next"};

}  // namespace

// The label is centred and the caller gives the rectangle, unlike button, which measures its own.
// on goes into the record and changes nothing that is drawn; the caller puts it into rule or
// color.
bool Ui::button_at(std::string_view id, Rect rect, std::string_view label, FontFace face, float size, Color color,
                   bool on, const LookRule& rule) {
  ImGui::PushID(id.data(), id.data() + id.size());
  const Pressable p = press_area(rect);
  const Look look = rule(p.status);
  box(rect, look);
  ImFont* font = font_for(state_, face, size);
  if (font) ImGui::PushFont(font);
  const std::string_view s = shown(state_, label);
  const ImVec2 m = ImGui::CalcTextSize(s.data(), s.data() + s.size());
  // A label 40 wide in a rectangle of 100 starts 30 in. A label wider than the rectangle sticks
  // out equally on both sides, as nothing clips it.
  ImGui::GetWindowDrawList()->AddText(ImVec2(rect.x + (rect.w - m.x) / 2.0f, rect.y + (rect.h - m.y) / 2.0f),
                                      col(color), s.data(), s.data() + s.size());
  note_missing(state_, font, s);
  if (font) ImGui::PopFont();
  record(state_, id, "button", s, true, on, p.hovered, p.active);
  ImGui::PopID();
  return p.pressed;
}

bool Ui::icon_button_at(std::string_view id, Rect rect, int kind, float icon_size, Color color, const LookRule& rule) {
  ImGui::PushID(id.data(), id.data() + id.size());
  const Pressable p = press_area(rect);
  box(rect, rule(p.status));
  // The button is recorded under the icon's name, having no label. The icon adds its own record
  // under the id with "/icon" after it.
  record(state_, id, "button", kIconNames[static_cast<int>(icons::icon_of(kind))], true, false, p.hovered, p.active);
  ImGui::PopID();
  const std::string inner = std::string(id) + "/icon";
  icon(inner, kind, Rect{rect.x + (rect.w - icon_size) / 2.0f, rect.y + (rect.h - icon_size) / 2.0f, icon_size, icon_size},
       color);
  return p.pressed;
}

// Keeps no value of its own: it returns the value under the pointer while held and nothing
// otherwise, and the caller passes the current one in each frame. In the frame of the release the
// result is already empty and released is true, so the last value returned is the final one.
std::optional<float> Ui::slider_at(std::string_view id, Rect rect, float value, float min, float max, float step,
                                   Color accent, bool* released) {
  if (released) *released = false;
  ImGui::PushID(id.data(), id.data() + id.size());
  const Pressable p = press_area(rect);
  // Must be asked before another item is submitted, as it is about the last one.
  const bool ended = ImGui::IsItemDeactivated();
  ImGui::PopID();
  // An empty range would divide by zero when the handle is placed.
  const float span = max > min ? max - min : 1.0f;
  std::optional<float> dragged;
  if (p.active) {
    const float x = ImGui::GetIO().MousePos.x;
    float t = rect.w > 0.0f ? (x - rect.x) / rect.w : 0.0f;
    t = std::clamp(t, 0.0f, 1.0f);
    float v = min + t * span;
    // Steps count from min: with a range of 0 to 1 and a step of 0.05, t = 0.33 is 6.6 steps,
    // rounded to 7, so 0.35.
    if (step > 0.0f) v = min + std::round((v - min) / step) * step;
    // Rounding can pass the end when the step doesn't divide the range: 0 to 10 in steps of 4
    // rounds 10 up to 12, which comes back to 10.
    dragged = std::clamp(v, min, max);
  }
  if (released) *released = ended;
  // While dragging, the new value is shown at once, before the caller has stored it. NaN or
  // infinity is drawn at min, since clamp would let NaN through to the coordinates.
  const float shown_value = dragged.value_or(std::isfinite(value) ? std::clamp(value, min, max) : min);
  const SliderLook look = style::slider(accent, p.status);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float cy = rect.y + rect.h / 2.0f;
  // For a range of 0 to 1, the value 0.25 on a rail at x = 100 and 200 wide puts the handle at
  // 150.
  const float hx = rect.x + (shown_value - min) / span * rect.w;
  const float half = look.rail_thickness / 2.0f;
  // A rail that the filled part covers whole (a full volume), or a filled
  // part of no width (the start of a song), would add only triangles that
  // the rasteriser sets up for nothing seen.
  const bool full = hx >= rect.x + rect.w && look.filled.a >= 1.0f;
  if (!full) {
    list->AddRectFilled(ImVec2(rect.x, cy - half), ImVec2(rect.x + rect.w, cy + half), col(look.rail), look.rail_radius);
  }
  if (hx > rect.x) list->AddRectFilled(ImVec2(rect.x, cy - half), ImVec2(hx, cy + half), col(look.filled), look.rail_radius);
  const float hw = look.handle_width / 2.0f;
  // The handle is centred on hx, so at either end half of it reaches beyond the rectangle.
  list->AddRectFilled(ImVec2(hx - hw, rect.y), ImVec2(hx + hw, rect.y + rect.h), col(look.handle), look.handle_radius);
  if (state_.recording) {
    char label[32];
    std::snprintf(label, sizeof label, "%.2f", static_cast<double>(shown_value));
    state_.records.push_back(WidgetRecord{std::string(id), "slider", rect, label, true, false, p.hovered, p.active});
  }
  return dragged;
}

// Opens a window without background over the whole viewport; widgets until end_layer go into it.
// Position and size apply to the next Begin, so they are set first.
void Ui::begin_layer(std::string_view id) {
  ImGui::SetNextWindowPos(ImVec2(state_.viewport.x, state_.viewport.y));
  ImGui::SetNextWindowSize(ImVec2(state_.viewport.w, state_.viewport.h));
  // The prefix keeps a layer and a dialog of the same id apart, as ImGui tells windows by name.
  const std::string name = "##layer-" + std::string(id);
  ImGui::Begin(name.c_str(), nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoFocusOnAppearing);
  // Topmost every frame, whatever took the focus.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
}

// ImGui wants one End for each Begin, whatever Begin returned.
void Ui::end_layer() { ImGui::End(); }

void Ui::note_centred(std::string_view id, float size, Color color, Rect rect) {
  ImFont* font = nullptr;
  if (state_.fonts) {
    // The fonts in notes are found by exact size; a size that is absent there falls back to the
    // nearest Sans.
    const auto it = state_.fonts->notes.find(size);
    font = it != state_.fonts->notes.end() ? it->second : font_for(state_, FontFace::Sans, size);
  }
  static constexpr char kNoteText[] = "\xE2\x99\xAA";
  if (font) ImGui::PushFont(font);
  const ImVec2 t = ImGui::CalcTextSize(kNoteText);
  ImGui::SetCursorScreenPos(ImVec2(rect.x + (rect.w - t.x) / 2.0f, rect.y + (rect.h - t.y) / 2.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(color.r, color.g, color.b, color.a));
  ImGui::TextUnformatted(kNoteText);
  ImGui::PopStyleColor();
  if (font) ImGui::PopFont();
  record(state_, id, "text", kNoteText, true, false, ImGui::IsItemHovered(), false);
}

namespace {

// A text at an exact size: the draw list scales the nearest bake.
void scaled_text(UiState& state, ImVec2 at, std::string_view s, FontFace face, float size, Color color) {
  // Unlike PushFont, this draws at the size asked for: if 14 is the nearest bake to 15, its glyphs
  // are stretched to 15. It adds no ImGui item, so callers lay out the space themselves.
  ImFont* font = font_for(state, face, size);
  ImGui::GetWindowDrawList()->AddText(font ? font : ImGui::GetFont(), size, at, col(color), s.data(),
                                      s.data() + s.size());
  note_missing(state, font, s);
}

}  // namespace

// The whole rectangle is pressable while inset shifts just the text. When not pressable, no ImGui
// item exists, so the record is built from rect and hover stays false.
bool Ui::line_at(std::string_view id, Rect rect, float inset, std::string_view label, FontFace face, float size,
                 Color color, bool pressable) {
  ImGui::PushID(id.data(), id.data() + id.size());
  bool pressed = false, hovered = false, active = false;
  if (pressable) {
    const Pressable p = press_area(rect);
    pressed = p.pressed, hovered = p.hovered, active = p.active;
  }
  const std::string_view s = shown(state_, label);
  // A line is 1.3 times the size high with the glyphs 0.15 down, which centres them: for a height
  // of 30 and a size of 10, 8.5 + 1.5 = 10 above and 10 below.
  scaled_text(state_, ImVec2(rect.x + inset, rect.y + (rect.h - size * 1.3f) / 2.0f + size * 0.15f), s, face, size,
              color);
  if (state_.recording) {
    state_.records.push_back(WidgetRecord{std::string(id), pressable ? "button" : "text", rect, std::string(s), true,
                                          false, hovered, active});
  }
  ImGui::PopID();
  return pressed;
}

void Ui::line(std::string_view id, std::string_view label, FontFace face, float size, Color color, float width) {
  // Read before Dummy, which moves the cursor to the next line.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Reserves the line in the layout: a size of 20 takes 26 pixels, with the text 3 down. A text
  // longer than width is neither cut nor wrapped.
  ImGui::Dummy(ImVec2(std::max(width, 1.0f), size * 1.3f));
  const std::string_view s = shown(state_, label);
  scaled_text(state_, ImVec2(at.x, at.y + size * 0.15f), s, face, size, color);
  record(state_, id, "text", s, true, false, ImGui::IsItemHovered(), false);
}

void Ui::text_wrapped(std::string_view id, std::string_view label, FontFace face, float size, Color color,
                      float width) {
  // ImGui takes the wrap position as an x within the window, not a width, so the cursor's x is
  // added.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  text(id, label, face, size, color);
  ImGui::PopTextWrapPos();
}

void Ui::same_line(float spacing) { ImGui::SameLine(0.0f, spacing); }
// Counted from the window's left edge, whereas the Rect and Point arguments elsewhere are screen
// coordinates.
void Ui::cursor_x(float x) { ImGui::SetCursorPosX(x); }
void Ui::space(float w, float h) { ImGui::Dummy(ImVec2(w, h)); }

// Must follow button's font, text order and padding, so that a row can be laid out before its
// buttons are drawn.
float Ui::button_width(std::string_view label, float size) const {
  ImFont* font = font_for(state_, FontFace::Sans, size);
  if (font) ImGui::PushFont(font);
  const std::string_view s = shown(state_, label);
  const float w = ImGui::CalcTextSize(s.data(), s.data() + s.size()).x + 16.0f;
  if (font) ImGui::PopFont();
  return w;
}

// Widgets until end_area go into a child window, which clips them to the rectangle. They still
// take screen coordinates.
void Ui::begin_area(std::string_view id, Rect rect) {
  ImGui::SetCursorScreenPos(ImVec2(rect.x, rect.y));
  const std::string name(id);
  // ImGui reads a child size of zero as "all the space left", so an empty rectangle is given one
  // pixel instead.
  ImGui::BeginChild(name.c_str(), ImVec2(std::max(rect.w, 1.0f), std::max(rect.h, 1.0f)), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  if (state_.recording) state_.records.push_back(WidgetRecord{name, "area", rect, "", true, false, false, false});
}

void Ui::end_area() { ImGui::EndChild(); }

// lit is only recorded, as the on flag; the look passed in must already show it.
void Ui::fill(std::string_view id, Rect rect, const Look& look, bool lit) {
  draw_look(state_, ImGui::GetWindowDrawList(), ImVec2(rect.x, rect.y), ImVec2(rect.x + rect.w, rect.y + rect.h), look);
  if (state_.recording) state_.records.push_back(WidgetRecord{std::string(id), "box", rect, "", true, lit, false, false});
}

// Acts on the pointer_area calls that come after it, so the order within a frame matters. Items
// that ImGui tests itself, such as buttons and sliders, don't look at the flag.
void Ui::block_pointer(bool blocked) { state_.pointer_blocked = blocked; }

void Ui::want_next_frame() { state_.next_frame_wanted = true; }

// Tells edits and Enter apart, so a caller can react to each key or wait for the end of the entry.
Ui::FieldEvents Ui::text_field(std::string_view id, std::string& text, std::string_view hint, float width) {
  ImGui::PushID(id.data(), id.data() + id.size());
  if (state_.focus_request && *state_.focus_request == id) {
    ImGui::SetKeyboardFocusHere();
    state_.focus_request.reset();
  }
  const std::string before = text;
  // line_input takes a C string, and a string_view need not end in a zero.
  const std::string hint_text(hint);
  ImGui::SetNextItemWidth(width);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8.0f, 5.0f));
  FieldEvents ev;
  ev.entered = line_input("##t", hint_text.c_str(), text);
  ImGui::PopStyleVar();
  ev.changed = text != before;
  record(state_, id, "text_field", text, true, ImGui::IsItemActive(), ImGui::IsItemHovered(), ImGui::IsItemActive());
  // record has just added this field's entry under the same flag, so back() is that entry.
  if (state_.recording) state_.records.back().hint = hint_text;
  ImGui::PopID();
  return ev;
}

namespace {

void field_follows_text(const char* label, std::string_view text) {
  // ImGui edits its own copy of an active field's text and ignores the
  // caller's: a text the update changed (a name cleared once it is used)
  // replaces that copy, which would otherwise come back with the next key.
  const ImGuiID id = ImGui::GetID(label);
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // An inactive field takes the caller's text anew, so there is nothing to bring in line.
  if (g.ActiveId != id) return;
  ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (!state) return;
  // One wide character takes at most 4 bytes in UTF-8, and one more is for the closing zero. The
  // string is then cut to the length written.
  std::string held(static_cast<std::size_t>(state->CurLenW) * 4 + 1, '\0');
  held.resize(static_cast<std::size_t>(
      ImTextStrToUtf8(held.data(), static_cast<int>(held.size()), state->TextW.Data, state->TextW.Data + state->CurLenW)));
  // The usual case while typing. Leaving here keeps the cursor, the selection and the undo steps.
  if (held == text) return;
  const int n = static_cast<int>(text.size());
  // UTF-8 of n bytes decodes to at most n characters, so n + 1 is room enough with the closing
  // zero.
  state->TextW.resize(n + 1);
  const char* end = text.data();
  state->CurLenW = ImTextStrFromUtf8(state->TextW.Data, state->TextW.Size, text.data(), text.data() + n, &end);
  state->CurLenA = static_cast<int>(end - text.data());
  state->TextA.resize(n + 1);
  std::copy(text.begin(), text.end(), state->TextA.Data);
  state->TextA[n] = '\0';
  state->TextAIsValid = true;
  // A shorter text may leave the cursor past its end: at 5 in a text just cleared, it goes back to
  // 0.
  state->CursorClamp();
  // The undo steps were of the text replaced.
  state->Stb.undostate.undo_point = 0;
  state->Stb.undostate.undo_char_point = 0;
  // The redo steps are stacked from the top of their arrays downwards, so the highest index means
  // there are none.
  state->Stb.undostate.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
  state->Stb.undostate.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
}

void keep_keyboard_after_enter(bool entered, std::string_view text) {
  if (!entered) return;
  // ImGui ends a single-line edit on Enter; the field keeps the keyboard
  // as it keeps its text, and so the keys that follow are typed into it.
  // The edit goes on where Enter ended it, and Escape now goes back to
  // what Enter gave, not to the text before it.
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiID id = ImGui::GetItemID();
  // If something else has become active, the keyboard is not taken from it.
  if (g.ActiveId != 0) return;
  ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (!state) return;
  ImGui::SetActiveID(id, ImGui::GetCurrentWindow());
  // ImGui restores this copy on Escape. The extra byte holds the closing zero.
  state->InitialTextA.resize(static_cast<int>(text.size()) + 1);
  std::copy(text.begin(), text.end(), state->InitialTextA.Data);
  state->InitialTextA[static_cast<int>(text.size())] = '\0';
}

}  // namespace

// Both text_field forms come through here. The label must give the same id in the sync, the field
// and the step after it, so nothing may push an id in between; the sync has to run before ImGui
// reads its own copy.
bool Ui::line_input(const char* label, const char* hint, std::string& text, bool masked) {
  field_follows_text(label, text);
  // Makes the return value mean Enter was pressed, not that the text changed.
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
  if (masked) flags |= ImGuiInputTextFlags_Password;
  // Every field's ground, wherever it is drawn (ImGui's own is blue).
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(palette::background.r, palette::background.g, palette::background.b, 1.0f));
  const bool entered = ImGui::InputTextWithHint(label, hint, &text, flags);
  ImGui::PopStyleColor();
  keep_keyboard_after_enter(entered, text);
  return entered;
}

// Opens a window centred on the viewport that grows with its content. Widgets until end_dialog go
// into it.
void Ui::begin_dialog(std::string_view id, float width, const Look& look, float padding) {
  const Rect v = state_.viewport;
  // The last argument is the pivot: the window's own middle is put on the viewport's, so it stays
  // centred as its size changes.
  ImGui::SetNextWindowPos(ImVec2(v.x + v.w / 2.0f, v.y + v.h / 2.0f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  const Color bg = look.background.value_or(palette::surface);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, padding));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, look.border.radius);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, look.border.width);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(bg.r, bg.g, bg.b, bg.a));
  ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(look.border.color.r, look.border.color.g, look.border.color.b,
                                                look.border.color.a));
  const std::string name = "##dialog-" + std::string(id);
  ImGui::Begin(name.c_str(), nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing);
  // Begin has already taken these styles for the window, so they are popped here and don't reach
  // children or tooltips opened inside.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  // An item of no height that holds the content to at least this width, as the window fits itself
  // to what it contains.
  ImGui::Dummy(ImVec2(width, 0.0f));
  // A stack, so that dialogs opened inside one another each get their own id back in end_dialog.
  state_.dialog_ids.emplace_back(id);
}

// Closes the window and returns true when the left button went down outside it in this frame.
// Closing the dialog for good is left to the caller.
bool Ui::end_dialog() {
  // Position and size belong to the current window, so they are read before End.
  const ImVec2 a = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  const Rect box{a.x, a.y, size.x, size.y};
  std::string id;
  if (!state_.dialog_ids.empty()) {
    id = std::move(state_.dialog_ids.back());
    state_.dialog_ids.pop_back();
  }
  ImGui::End();
  if (state_.recording) state_.records.push_back(WidgetRecord{id, "dialog", box, "", true, false, false, false});
  const ImGuiIO& io = ImGui::GetIO();
  return io.MouseClicked[0] && !box.contains(io.MousePos.x, io.MousePos.y);
}

void text_label(Ui& ui, std::string_view id, std::string_view text) {
  ui.text(id, text, FontFace::Sans, 13.0f, palette::muted);
}

bool text_small(Ui& ui, std::string_view id, std::string_view text, bool enabled) {
  return ui.button(id, text, enabled, style::plain_button, 11.0f);
}

// Opens a scrolling child window and returns what a caller needs to draw just the visible rows.
// With 20-pixel rows, an offset of 300 and 400 visible, those are rows 15 to 34.
ScrollArea Ui::begin_scroll(std::string_view id, Rect rect, const ScrollOptions& options) {
  ImGui::SetCursorScreenPos(ImVec2(rect.x, rect.y));
  if (state_.scroll_request && state_.scroll_request->first == id) {
    // The -1 leaves the sideways scroll as it is. It applies to the next window, so it must come
    // before BeginChild.
    ImGui::SetNextWindowScroll(ImVec2(-1.0f, std::max(state_.scroll_request->second, 0.0f)));
    state_.scroll_request.reset();
  }
  const std::string name(id);
  // The spacing inside; the parent keeps its own for the region itself.
  const ImVec2 spacing = options.tight ? ImVec2(0.0f, 0.0f) : ImGui::GetStyle().ItemSpacing;
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 10.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
  ImGui::BeginChild(name.c_str(), ImVec2(std::max(rect.w, 1.0f), std::max(rect.h, 1.0f)), false,
                    ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar(2);
  // Stays pushed for the content, and end_scroll pops it.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, spacing);
  ScrollArea out;
  out.offset = ImGui::GetScrollY();
  out.visible = ImGui::GetWindowHeight();
  // The top of the content, not of the region: scrolled down by 300, it lies 300 above the
  // region's edge. Row y positions are added to it.
  out.top = ImGui::GetCursorScreenPos().y;
  out.width = ImGui::GetContentRegionAvail().x;
  // Claims the full height up front, so the scrollbar is right though few rows are drawn: 1000
  // rows of 20 need 20000.
  if (options.content_height) ImGui::Dummy(ImVec2(1.0f, std::max(*options.content_height, 0.0f)));
  if (state_.recording) state_.records.push_back(WidgetRecord{name, "scroll", rect, "", true, false, false, false});
  return out;
}

void Ui::end_scroll() {
  // Popped while the child is still current, since ImGui expects pushes made inside a window to be
  // undone there.
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

void Ui::text_clipped(std::string_view id, Rect clip, Point at, std::string_view label, FontFace face, float size,
                      Color color) {
  ImFont* font = font_for(state_, face, size);
  const std::string_view s = shown(state_, label);
  // The baked size, not the one asked for, so the text matches what text draws through PushFont.
  const float px = font ? font->FontSize * ImGui::GetIO().FontGlobalScale : size;
  const ImVec4 box(clip.x, clip.y, clip.x + clip.w, clip.y + clip.h);
  // The glyphs are cut to the box as they are written, with no clip rectangle pushed, so the draw
  // command need not be split. No ImGui item is added.
  ImGui::GetWindowDrawList()->AddText(font ? font : ImGui::GetFont(), px, ImVec2(at.x, at.y), col(color), s.data(),
                                      s.data() + s.size(), 0.0f, &box);
  note_missing(state_, font, s);
  if (state_.recording) {
    const ImVec2 m = font ? font->CalcTextSizeA(px, FLT_MAX, 0.0f, s.data(), s.data() + s.size()) : ImVec2(0, 0);
    // What shows of it: a text that starts before the clip is recorded from there.
    const float left = std::max(at.x, clip.x);
    // A text 100 wide at x = 80 in a clip from 100 to 150 is recorded from 100 with a width of 50;
    // one wholly outside gets a width of 0.
    const Rect r{left, at.y, std::max(std::min(at.x + m.x, clip.x + clip.w) - left, 0.0f), m.y};
    state_.records.push_back(WidgetRecord{std::string(id), "text", r, std::string(s), true, false, false, false});
  }
}

// Messages are queued in order and not acted on here, so the state being drawn doesn't change
// under the frame.
void Ui::emit(Message message) { state_.emitted.push_back(std::move(message)); }

TextureCache* Ui::textures() const { return state_.textures; }
std::uint64_t Ui::frame() const { return state_.frame; }
ImFont* Ui::font(FontFace face, float size) const { return font_for(state_, face, size); }

// For widgets drawn with ImGui directly: call it right after the item, whose rectangle, hover and
// active state it reads.
void Ui::record_last(std::string_view id, std::string_view kind, std::string_view label, bool enabled, bool on) {
  if (!state_.recording) return;
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  state_.records.push_back(WidgetRecord{std::string(id), std::string(kind), Rect{a.x, a.y, b.x - a.x, b.y - a.y},
                                        std::string(label), enabled, on, ImGui::IsItemHovered(),
                                        ImGui::IsItemActive()});
}

// For things painted without an ImGui item. Hover is a plain rectangle test that ignores
// block_pointer, and the active flag is always false.
void Ui::record_at(std::string_view id, std::string_view kind, Rect rect, std::string_view label, bool enabled,
                   bool on) {
  if (!state_.recording) return;
  const ImGuiIO& io = ImGui::GetIO();
  const bool hovered = rect.contains(io.MousePos.x, io.MousePos.y);
  state_.records.push_back(
      WidgetRecord{std::string(id), std::string(kind), rect, std::string(label), enabled, on, hovered, false});
}

// Returns the slot itself, for the caller to fill when it is null, as it is for a new name. The
// object then lives on between calls under that name.
std::shared_ptr<void>& Ui::kept_slot(std::string_view name, std::type_index type) {
  auto it = state_.kept.find(name);
  if (it == state_.kept.end()) {
    it = state_.kept.emplace(std::string(name), std::make_pair(type, std::shared_ptr<void>())).first;
  }
  // The pointer is untyped, so an object of another type must not be handed out under this name:
  // the slot lets go of it and starts empty.
  if (it->second.first != type) it->second = {type, nullptr};
  return it->second.second;
}

// For views that scroll by themselves instead of through begin_scroll. The request is handed out
// once and unclamped, so the caller limits it to its own range.
std::optional<float> Ui::take_scroll(std::string_view id) {
  if (!state_.scroll_request || state_.scroll_request->first != id) return std::nullopt;
  const float y = state_.scroll_request->second;
  state_.scroll_request.reset();
  return y;
}

}  // namespace tavro::gui
