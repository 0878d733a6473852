#pragma once
// Which queued input events one frame takes. ImGui reads keys and buttons
// as a state per frame, so a key pressed and released between two frames,
// two different keys pressed before a frame, or a click whose release comes
// before its frame would be lost or taken in the wrong order. The loop
// queues every event and hands the next frame the longest run from the
// queue's front that ImGui sees as it happened; the rest waits for the
// frames after it, in order.

#include <cstdint>
#include <vector>

union SDL_Event;

namespace tavro::gui {

class FrameBatch {
 public:
  // Whether the event can join this frame's batch after the ones taken so
  // far; when it can, it is counted as taken. With `hold_keys` (a text field
  // is about to take the keyboard) key presses and typed text wait.
  bool admit(const SDL_Event& event, bool hold_keys);

 private:
  std::vector<std::uint32_t> keys_;  // scancodes pressed or released in this batch
  int presses_ = 0;                  // presses of keys other than modifiers
  bool text_may_follow_ = false;     // the last event was that one press, or its text
  bool moved_ = false;               // the pointer moved in this batch
  bool button_ = false;              // a mouse button changed in this batch
};

}  // namespace tavro::gui
