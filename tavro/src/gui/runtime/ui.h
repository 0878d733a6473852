#pragma once
// What a view draws with: our widget helpers over ImGui. Each helper records
// what it drew (id path, kind, rectangle, label, flags) when the harness
// switched recording on, and reports its input to the view, which emits
// messages through the area sinks (gui/app/sinks.h).

#include "gui/messages/common.h"
#include "gui/runtime/layout.h"
#include "gui/runtime/style.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

struct ImFont;

namespace tavro::gui {

struct Message;
struct UiState;
class TextureCache;

enum class Cursor : std::uint8_t { Default, Hand, ResizeNS, ResizeEW };

struct WidgetRecord {
  std::string id;     // the id path, "/"-separated
  std::string kind;   // "button", "text", "text_field", "pointer_area", "icon"
  Rect rect;          // logical pixels
  std::string label;  // as drawn
  bool enabled = true;
  bool on = false;
  bool hovered = false;
  bool active = false;
  std::string hint = {};  // a field's placeholder
};

struct PointerEvents {
  bool pressed = false;
  bool right_pressed = false;
  bool released = false;
  bool double_clicked = false;
  bool entered = false;
  bool left = false;
  bool hovered = false;
};

// A prefix, a number and a suffix in a buffer of its own: the ids of list
// rows made every frame without allocating. Longer texts are cut.
class IdText {
 public:
  IdText(std::string_view prefix, std::uint64_t n, std::string_view suffix = {}) {
    append(prefix);
    size_ = static_cast<std::size_t>(std::to_chars(text_ + size_, text_ + kCapacity, n).ptr - text_);
    append(suffix);
  }
  // The same id with `suffix` after it.
  IdText operator+(std::string_view suffix) const {
    IdText out = *this;
    out.append(suffix);
    return out;
  }
  std::string_view view() const { return {text_, size_}; }
  operator std::string_view() const { return view(); }

 private:
  static constexpr std::size_t kCapacity = 80;
  void append(std::string_view s) {
    const std::size_t n = std::min(s.size(), kCapacity - size_);
    std::copy_n(s.data(), n, text_ + size_);
    size_ += n;
  }
  char text_[kCapacity] = {};
  std::size_t size_ = 0;
};

// A style rule bound to its arguments: the look for a widget status.
using LookRule = std::function<Look(WidgetStatus)>;

enum class FontFace : std::uint8_t { Sans, SansBold, Mono };

// How Ui::begin_scroll lays out its content.
struct ScrollOptions {
  // Sizes the content when the caller places its rows itself.
  std::optional<float> content_height;
  // No spacing between the content's items.
  bool tight = false;
};
// What Ui::begin_scroll reports for this frame.
struct ScrollArea {
  float offset = 0.0f;   // the scroll offset this frame
  float visible = 0.0f;  // the visible height
  float top = 0.0f;      // screen y of the content's first pixel
  float width = 0.0f;    // the content's width beside the scroll bar
  ScrollReport report() const { return ScrollReport{offset, visible}; }
};

class Ui {
 public:
  explicit Ui(UiState& state) : state_(state) {}

  Rect viewport() const;

  // A text; `bidi` puts right-to-left runs in display order.
  void text(std::string_view id, std::string_view label, FontFace face = FontFace::Sans, float size = 13.0f,
            Color color = palette::bright);
  // True when pressed this frame; a disabled button never is.
  // The look is the style rule's answer for the button's status this frame.
  bool button(std::string_view id, std::string_view label, bool enabled, const LookRule& look, float size = 13.0f);
  // True when the text changed this frame.
  bool text_field(std::string_view id, std::string& text);
  struct FieldEvents {
    bool changed = false;
    bool entered = false;  // Enter pressed in the field
  };
  // A field of the width given with a placeholder, reporting Enter too.
  // Both fields keep the keyboard after Enter.
  FieldEvents text_field(std::string_view id, std::string& text, std::string_view hint, float width);
  // The single-line ImGui field under `label` that both fields draw, for
  // one styled and recorded outside this class too: while active it takes
  // `text` when the update changed it, and it keeps the keyboard after
  // Enter, holding `text`. True when Enter was pressed; `masked` hides the
  // text.
  bool line_input(const char* label, const char* hint, std::string& text, bool masked = false);
  PointerEvents pointer_area(std::string_view id, Rect rect, Cursor cursor);
  void icon(std::string_view id, int kind, Rect rect, Color color);
  // The cached picture stretched into the rectangle; nothing until its
  // texture is up (or when it could not be decoded). True when drawn.
  bool image(std::string_view id, TextureKey key, Rect rect);
  // The same, scaled to fit the rectangle with its proportions kept, centred.
  bool image_fitted(std::string_view id, TextureKey key, Rect rect);

  // The panel widgets: placed at a rectangle or position of their own.
  // The size of a text drawn in that face and size.
  Point measure(std::string_view label, FontFace face, float size);
  // A text whose top-left corner is at `at`.
  void text_at(std::string_view id, Point at, std::string_view label, FontFace face, float size, Color color);
  // A filled, framed rectangle in the look.
  void box(Rect rect, const Look& look);
  // A button filling `rect` with its label centred; `on` is recorded.
  bool button_at(std::string_view id, Rect rect, std::string_view label, FontFace face, float size, Color color,
                 bool on, const LookRule& look);
  // A button filling `rect` with an icon of `icon_size` centred; the icon's
  // kind name is the record's label.
  bool icon_button_at(std::string_view id, Rect rect, int kind, float icon_size, Color color, const LookRule& look);
  // A horizontal slider over min … max in steps; the value while dragged,
  // and `released` set on the frame the drag ends.
  std::optional<float> slider_at(std::string_view id, Rect rect, float value, float min, float max, float step,
                                 Color accent, bool* released);

  // A line of text at exactly `size` (the face's nearest bake, scaled) with
  // a line height of 1.3 × size: at `rect`'s left edge plus `inset`,
  // centred vertically in it. Pressable (true when pressed) or a "text".
  bool line_at(std::string_view id, Rect rect, float inset, std::string_view label, FontFace face, float size,
               Color color, bool pressable);
  // The same line in the flow of the current region, `width` wide.
  void line(std::string_view id, std::string_view label, FontFace face, float size, Color color, float width);
  // The "♪" placeholder at one of its baked sizes, centred in the rectangle.
  void note_centred(std::string_view id, float size, Color color, Rect rect);
  // A text broken into lines no wider than `width`.
  void text_wrapped(std::string_view id, std::string_view label, FontFace face, float size, Color color, float width);
  // The next item goes on the same line, `spacing` after the last.
  void same_line(float spacing);
  // The next item starts `x` from the left of the current region.
  void cursor_x(float x);
  // Space to leave before the next item.
  void space(float w, float h);
  // The width a button of the label takes.
  float button_width(std::string_view label, float size = 13.0f) const;

  // A region at the rectangle: what is drawn until end_area flows from its
  // top left and is clipped to it. Recorded as an "area".
  void begin_area(std::string_view id, Rect rect);
  void end_area();
  // The look's background and border drawn over the rectangle ("box").
  void fill(std::string_view id, Rect rect, const Look& look, bool lit = false);
  // While set, pointer areas see no pointer: a layer above takes the input.
  void block_pointer(bool blocked);
  // Asks for the frame after this one even when nothing else happens (what
  // moves with the pointer held still).
  void want_next_frame();

  // A box centred over the viewport and sized to what is drawn in it, at
  // least `width` wide plus the padding: the dialogs' frame ("dialog").
  void begin_dialog(std::string_view id, float width, const Look& look, float padding);
  // True when the left button was pressed outside the box this frame.
  bool end_dialog();

  // A layer over the whole viewport, above everything drawn before it (the
  // dialogs' stack); what is drawn until end_layer goes on it.
  void begin_layer(std::string_view id);
  void end_layer();

  // A vertical scrollable region at the rectangle (scrollbar 10 wide);
  // what is drawn until end_scroll is its content, clipped to it. A
  // scroll-to request for the id is taken here. Recorded as a "scroll".
  ScrollArea begin_scroll(std::string_view id, Rect rect, const ScrollOptions& options = {});
  void end_scroll();
  // A text at `at` cut off at the clip rectangle, drawn without a layout
  // item (for list rows).
  void text_clipped(std::string_view id, Rect clip, Point at, std::string_view label, FontFace face, float size,
                    Color color);

  // The view's messages, dispatched after the frame in order.
  void emit(Message message);

  // For views that draw on the draw list themselves: the texture cache
  // (none in a harness without GL), the frame's number and the nearest baked
  // font of a face (none before the first atlas).
  TextureCache* textures() const;
  std::uint64_t frame() const;
  ImFont* font(FontFace face, float size) const;

  // For widgets drawn with ImGui outside this class: records the last item
  // when recording is on, and takes a scroll request made for the id.
  void record_last(std::string_view id, std::string_view kind, std::string_view label, bool enabled, bool on);
  // The same for a widget whose rectangle is not the last item's.
  void record_at(std::string_view id, std::string_view kind, Rect rect, std::string_view label, bool enabled, bool on);
  std::optional<float> take_scroll(std::string_view id);

  // What a view keeps between frames under a name of its own, made on first
  // use (texts of the rows on screen, made once rather than every frame).
  template <typename T>
  T& kept(std::string_view name) {
    std::shared_ptr<void>& slot = kept_slot(name, typeid(T));
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::shared_ptr<void>& kept_slot(std::string_view name, std::type_index type);

  UiState& state_;
};

// The text helpers: a muted 13-pixel label; an 11-pixel text in a plain
// button padded 2 above and below and 8 left and right, true when pressed
// (inert without a message: `enabled` false). text_hint is text_small.
void text_label(Ui& ui, std::string_view id, std::string_view text);
bool text_small(Ui& ui, std::string_view id, std::string_view text, bool enabled);
inline bool text_hint(Ui& ui, std::string_view id, std::string_view text, bool enabled) {
  return text_small(ui, id, text, enabled);
}

}  // namespace tavro::gui
