/*
 * Translates SDL events into the window's messages. A key press becomes a modifier change, a named
 * key or, with Ctrl, a character; plain characters arrive as text input instead, so that the
 * keyboard layout is respected. Both routes meet in one key mapping, which decides between a list
 * action, a shortcut or both. Pointer drags go through a separate mapping that runs only for the
 * drags under way. The mappings keep no state and take modifiers and scale from the caller; the
 * last cursor position is the one thing remembered here.
 */
#include "gui/actions/keys.h"

#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/drag_state.h"

#include <SDL_events.h>
#include <SDL_keyboard.h>

#include <atomic>
#include <bit>
#include <string_view>

namespace tavro::gui {

namespace {

// One 64-bit value holds both coordinates, so a reader never gets the x of one move with the y of
// another.
std::atomic<std::uint64_t> g_cursor{0};  // the two floats' bits, x high

// The left and right key of a pair give the same bit; 0 means that the key is no modifier.
std::uint32_t modifier_of(SDL_Keycode key) {
  switch (key) {
    case SDLK_LSHIFT:
    case SDLK_RSHIFT: return kModShift;
    case SDLK_LCTRL:
    case SDLK_RCTRL: return kModControl;
    case SDLK_LALT:
    case SDLK_RALT: return kModAlt;
    case SDLK_LGUI:
    case SDLK_RGUI: return kModLogo;
    default: return 0;
  }
}

// None tells the caller to treat the key as a character. The keypad's Enter counts as the main
// one.
NamedKey named(SDL_Keycode key) {
  switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return NamedKey::Enter;
    case SDLK_SPACE: return NamedKey::Space;
    case SDLK_LEFT: return NamedKey::Left;
    case SDLK_RIGHT: return NamedKey::Right;
    case SDLK_UP: return NamedKey::Up;
    case SDLK_DOWN: return NamedKey::Down;
    case SDLK_PAGEUP: return NamedKey::PageUp;
    case SDLK_PAGEDOWN: return NamedKey::PageDown;
    case SDLK_HOME: return NamedKey::Home;
    case SDLK_END: return NamedKey::End;
    case SDLK_BACKSPACE: return NamedKey::Backspace;
    case SDLK_DELETE: return NamedKey::Delete;
    case SDLK_ESCAPE: return NamedKey::Escape;
    default: return NamedKey::None;
  }
}

// The one code point of a UTF-8 text, or 0 when it holds more or less.
char32_t single_code_point(const char* text) {
  const std::string_view s(text);
  if (s.empty()) return 0;
  std::size_t pos = 0;
  const char32_t c = tavro_core::text::next_code_point(s, pos);
  // The text counts only when its first code point uses all its bytes: "é" as one code point
  // passes, "ab" stops at 1 of 2 and gives 0.
  return pos == s.size() ? c : 0;
}

// The kinds used here, in list messages and wrapped key presses alike: 0 a row up or down, 1 a
// page, 2 Home, 3 End, 4 Enter, 5 Delete or Backspace, 6 Shift+Enter, 7 the Ctrl arrows and the
// "." key. The amount is the direction, -1 for up and 1 for down, and 0 where there is none.
Message list_key(std::uint64_t kind, std::int64_t amount) { return msg::ListKey{kind, amount}; }

// Step 4's table: the shortcut of a key without Ctrl.
std::optional<Message> shortcut(NamedKey key, char32_t c) {
  // A named key is settled in this first table; only None goes on to the characters, which map_key
  // has already put in lower case.
  switch (key) {
    case NamedKey::Space: return msg::PlayPause{};
    case NamedKey::Left: return msg::SeekBy{-5};
    case NamedKey::Right: return msg::SeekBy{5};
    case NamedKey::Up: return list_key(0, -1);
    case NamedKey::Down: return list_key(0, 1);
    case NamedKey::PageUp: return list_key(1, -1);
    case NamedKey::PageDown: return list_key(1, 1);
    case NamedKey::Home: return list_key(2, 0);
    case NamedKey::End: return list_key(3, 0);
    case NamedKey::Enter: return list_key(4, 0);
    case NamedKey::Delete: return list_key(5, 0);
    case NamedKey::Escape: return msg::Escape{};
    case NamedKey::Backspace: return std::nullopt;
    case NamedKey::None: break;
  }
  switch (c) {
    case 'c': return msg::PlayPause{};
    case 's': return msg::ToggleShuffle{};
    case 'r': return msg::CycleRepeat{};
    case 'x': return msg::Play{};
    case 'v': return msg::Stop{};
    case 'b':
    case 'n': return msg::Next{};
    case 'p':
    case 'z': return msg::Previous{};
    case '+':
    case '=': return msg::VolumeStep{1};
    case '-': return msg::VolumeStep{-1};
    case 'f': return msg::ToggleStarNowPlaying{};
    case 'd': return msg::TogglePanelLayout{};
    case 'l': return msg::ToggleLyrics{};
    case 'i': return msg::ToggleInfoCard{};
    default: return std::nullopt;
  }
}

// Changes ASCII letters only, so a shortcut works the same with Shift or Caps Lock on.
char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Shared by the four drags, which differ only in the messages they build. Positions are divided by
// the scale: an x of 300 at scale 2 gives 150. Only the left button's release ends a drag; other
// events give nothing.
std::optional<Message> pointer_drag(const SDL_Event& event, float scale, auto moved, auto released) {
  if (event.type == SDL_MOUSEMOTION) return moved(Point{event.motion.x / scale, event.motion.y / scale});
  if (event.type == SDL_MOUSEBUTTONUP && event.button.button == SDL_BUTTON_LEFT) return released();
  return std::nullopt;
}

}  // namespace

std::optional<Message> map_key(NamedKey key, char32_t character, std::uint32_t modifiers) {
  if (modifiers & (kModAlt | kModLogo)) return std::nullopt;
  const char32_t c = lower(character);
  if (modifiers & kModControl) {
    // The Ctrl arrows are taken first, because the next line turns away every other named key held
    // with Ctrl.
    if (key == NamedKey::Down) return list_key(7, 1);
    if (key == NamedKey::Up) return list_key(7, -1);
    if (key != NamedKey::None) return std::nullopt;
    switch (c) {
      case 'a': return msg::SelectAll{};
      case 'z': return msg::UndoClear{};
      case 'm': return msg::ToggleCompact{};
      case 't': return msg::ToggleAlwaysOnTop{};
      case '+':
      case '=': return msg::Zoom{1};
      case '-': return msg::Zoom{-1};
      case '0': return msg::Zoom{0};
      default: return std::nullopt;
    }
  }
  const bool shift = (modifiers & kModShift) != 0;
  // Pairs the list action with the key's plain shortcut, so the receiver has both to choose from.
  // Down gives kind 0, amount 1 and, boxed, the ListKey message with the same values. The box is
  // needed because a message cannot hold another message directly.
  auto wrap = [&](std::uint64_t kind, std::int64_t amount, bool with_shortcut) -> Message {
    msg::KeyPressed pressed{kind, amount, std::nullopt};
    if (with_shortcut) {
      if (auto s = shortcut(key, c)) pressed.shortcut = BoxedMessage(std::move(*s));
    }
    return pressed;
  };
  // Tested before the Shift check, since Enter is the one named key wrapped with Shift held as
  // well. Shift+Enter has kind 6, yet its shortcut is still that of plain Enter, kind 4.
  if (key == NamedKey::Enter) return wrap(shift ? 6 : 4, 0, true);
  if (!shift) {
    switch (key) {
      case NamedKey::Down: return wrap(0, 1, true);
      case NamedKey::Up: return wrap(0, -1, true);
      case NamedKey::PageDown: return wrap(1, 1, true);
      case NamedKey::PageUp: return wrap(1, -1, true);
      case NamedKey::Home: return wrap(2, 0, true);
      case NamedKey::End: return wrap(3, 0, true);
      // Shares kind 5 with Delete but carries no shortcut, as Backspace has none. Delete itself is
      // not wrapped and goes to the shortcut table below.
      case NamedKey::Backspace: return wrap(5, 0, false);
      default: break;
    }
  }
  // Amount 0 sets this apart from the Ctrl arrows, which send the same kind with 1 or -1. Both
  // characters count, as ">" is the shifted "." on many layouts.
  if (key == NamedKey::None && (c == '.' || c == '>')) return wrap(7, 0, false);
  // Named keys held with Shift also end here, so Shift+Down is a bare ListKey and not a wrapped
  // key press.
  return shortcut(key, c);
}

// Computes the new set without storing it. Events other than key presses and releases, and keys
// that are no modifiers, return the old set.
std::uint32_t modifiers_after(const SDL_Event& event, std::uint32_t before) {
  if (event.type != SDL_KEYDOWN && event.type != SDL_KEYUP) return before;
  const std::uint32_t bit = modifier_of(event.key.keysym.sym);
  if (bit == 0) return before;
  return event.type == SDL_KEYDOWN ? (before | bit) : (before & ~bit);
}

std::optional<Message> map_events(const SDL_Event& event, const EventContext& context) {
  switch (event.type) {
    case SDL_KEYDOWN: {
      const std::uint32_t after = modifiers_after(event, context.modifiers);
      // Comes before the captured check: modifiers are followed even while the keyboard is
      // captured, or a release during that time would be missed. A repeated press of a held
      // modifier changes nothing and falls through.
      if (after != context.modifiers) return msg::ModifiersChanged{after};
      if (context.captured) return std::nullopt;
      const SDL_Keycode sym = event.key.keysym.sym;
      const NamedKey key = named(sym);
      if (key != NamedKey::None) return map_key(key, 0, context.modifiers);
      // Characters come from text input, except with Ctrl, where no text is
      // typed: there the key's own character counts.
      if ((context.modifiers & kModControl) && sym > 0 && sym < 0x80) {
        char32_t c = static_cast<char32_t>(sym);
        if (sym == SDLK_KP_PLUS) c = '+';
        return map_key(NamedKey::None, c, context.modifiers);
      }
      // Keypad keys have codes far above 0x80, so the ASCII test does not cover them. Ctrl with
      // keypad plus ends as Zoom{1}, as Ctrl with "+" does.
      if ((context.modifiers & kModControl) && (sym == SDLK_KP_PLUS || sym == SDLK_KP_MINUS)) {
        return map_key(NamedKey::None, sym == SDLK_KP_PLUS ? '+' : '-', context.modifiers);
      }
      return std::nullopt;
    }
    case SDL_KEYUP: {
      const std::uint32_t after = modifiers_after(event, context.modifiers);
      if (after != context.modifiers) return msg::ModifiersChanged{after};
      return std::nullopt;
    }
    case SDL_TEXTINPUT: {
      if (context.captured) return std::nullopt;
      // Ctrl combinations were already mapped at the key press; taking their text too would run
      // them twice.
      if (context.modifiers & (kModControl | kModAlt | kModLogo)) return std::nullopt;
      const char32_t c = single_code_point(event.text.text);
      if (c == 0 || c == ' ') return std::nullopt;  // Space is a named key
      return map_key(NamedKey::None, c, context.modifiers);
    }
    case SDL_MOUSEMOTION:
      // Only remembers the position, in the same scaled units as the messages. Movement becomes a
      // message through map_drag_events alone.
      set_last_cursor_position(Point{event.motion.x / context.scale, event.motion.y / context.scale});
      return std::nullopt;
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_MOVED:
          return msg::WindowMoved{Point{event.window.data1 / context.scale, event.window.data2 / context.scale}};
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          return msg::WindowResized{Size{event.window.data1 / context.scale, event.window.data2 / context.scale}};
        case SDL_WINDOWEVENT_CLOSE: return msg::CloseRequested{};
        default: return std::nullopt;
      }
    case SDL_QUIT: return msg::CloseRequested{};
    case SDL_DROPFILE:
      if (!event.drop.file) return std::nullopt;
      return msg::FilesDropped{std::filesystem::path(event.drop.file)};
    default: return std::nullopt;
  }
}

std::optional<Message> map_queue_drag_events(const SDL_Event& event, float scale) {
  return pointer_drag(
      event, scale, [](Point p) -> Message { return msg::QueueDragMoved{p}; },
      []() -> Message { return msg::QueueDragReleased{}; });
}

// Passes on only the y, since this drag changes a height.
std::optional<Message> map_height_drag_events(const SDL_Event& event, float scale) {
  return pointer_drag(
      event, scale, [](Point p) -> Message { return msg::VisualResizeMoved{p.y}; },
      []() -> Message { return msg::VisualResizeReleased{}; });
}

std::optional<Message> map_panel_resize_drag_events(const SDL_Event& event, float scale) {
  return pointer_drag(
      event, scale, [](Point p) -> Message { return msg::PanelResizeMoved{p}; },
      []() -> Message { return msg::PanelResizeReleased{}; });
}

std::optional<Message> map_panel_split_drag_events(const SDL_Event& event, float scale) {
  return pointer_drag(
      event, scale, [](Point p) -> Message { return msg::PanelSplitMoved{p}; },
      []() -> Message { return msg::PanelSplitReleased{}; });
}

// Each of the four drags adds at most one message, so four slots are enough. The return value is
// the number filled, and slots from there on are left untouched. With rows and split both active,
// a mouse move gives 2, the rows' message first.
int map_drag_events(const DragState& drags, const SDL_Event& event, float scale, Message out[4]) {
  int n = 0;
  auto add = [&](std::optional<Message> m) {
    if (m) out[n++] = std::move(*m);
  };
  if (drags.visual_height) add(map_height_drag_events(event, scale));
  if (drags.rows) add(map_queue_drag_events(event, scale));
  if (drags.split) add(map_panel_resize_drag_events(event, scale));
  if (drags.card_split) add(map_panel_split_drag_events(event, scale));
  return n;
}

// Gives (0, 0) until a first position is stored. Relaxed order is enough, as no other data depends
// on this value.
Point last_cursor_position() {
  const std::uint64_t bits = g_cursor.load(std::memory_order_relaxed);
  return Point{std::bit_cast<float>(static_cast<std::uint32_t>(bits >> 32)),
               std::bit_cast<float>(static_cast<std::uint32_t>(bits))};
}

void set_last_cursor_position(Point point) {
  // Goes through unsigned 32-bit values so that the sign bit of y cannot spill into the half of x.
  // For (1, 2) the bits are 0x3F800000 and 0x40000000, stored as 0x3F80000040000000.
  const std::uint64_t bits = (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(point.x)) << 32) |
                             std::bit_cast<std::uint32_t>(point.y);
  g_cursor.store(bits, std::memory_order_relaxed);
}

}  // namespace tavro::gui
