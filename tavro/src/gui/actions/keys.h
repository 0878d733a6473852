#pragma once
// Keyboard, window and drag events to messages. Pure functions of one SDL
// event and what the loop knows at that moment; all state changes happen
// later, in update.

#include "gui/messages/message.h"

#include <cstdint>
#include <optional>

union SDL_Event;

namespace tavro::gui {

struct DragState;

struct EventContext {
  bool captured = false;       // a widget took the keyboard in the previous frame
  std::uint32_t modifiers = 0; // bits held before this event
  float scale = 1.0f;          // window pixels per logical pixel
};

// The modifier bits after a key event (unchanged for any other event).
std::uint32_t modifiers_after(const SDL_Event& event, std::uint32_t before);

// Keys, window events and dropped files. Cursor moves only update the last
// cursor position.
std::optional<Message> map_events(const SDL_Event& event, const EventContext& context);

std::optional<Message> map_queue_drag_events(const SDL_Event& event, float scale);
std::optional<Message> map_height_drag_events(const SDL_Event& event, float scale);
std::optional<Message> map_panel_resize_drag_events(const SDL_Event& event, float scale);
std::optional<Message> map_panel_split_drag_events(const SDL_Event& event, float scale);

// The mappers the drags under way install, in a fixed order, and the
// messages they give for one event.
int map_drag_events(const DragState& drags, const SDL_Event& event, float scale, Message out[4]);

// The last cursor position in logical pixels, process-wide; context menus
// open there.
Point last_cursor_position();
void set_last_cursor_position(Point point);

// The key table without SDL: a named key or a character with the modifiers.
enum class NamedKey : std::uint8_t {
  None, Enter, Space, Left, Right, Up, Down, PageUp, PageDown, Home, End, Backspace, Delete, Escape,
};
std::optional<Message> map_key(NamedKey key, char32_t character, std::uint32_t modifiers);

}  // namespace tavro::gui
