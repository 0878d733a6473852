#include "gui/runtime/input_batch.h"

#include <SDL_events.h>

#include <algorithm>

namespace tavro::gui {

namespace {

bool is_modifier(SDL_Scancode code) {
  switch (code) {
    case SDL_SCANCODE_LSHIFT:
    case SDL_SCANCODE_RSHIFT:
    case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_RCTRL:
    case SDL_SCANCODE_LALT:
    case SDL_SCANCODE_RALT:
    case SDL_SCANCODE_LGUI:
    case SDL_SCANCODE_RGUI: return true;
    default: return false;
  }
}

}  // namespace

bool FrameBatch::admit(const SDL_Event& event, bool hold_keys) {
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const SDL_Scancode code = event.key.keysym.scancode;
      const bool modifier = is_modifier(code);
      const bool press = event.type == SDL_KEYDOWN && !modifier;
      // A key is down or up for the whole frame.
      if (std::find(keys_.begin(), keys_.end(), static_cast<std::uint32_t>(code)) != keys_.end()) return false;
      // A text field acts on one key a frame; a modifier changed after a
      // press would change what that press meant.
      if ((press || modifier) && presses_ > 0) return false;
      // A press beside a click: which came first would be lost.
      if (press && (button_ || hold_keys)) return false;
      keys_.push_back(static_cast<std::uint32_t>(code));
      if (press) ++presses_;
      if (!modifier) text_may_follow_ = press;
      return true;
    }
    case SDL_TEXTINPUT:
      // ImGui takes typed text before the keys of its frame: text may only
      // follow the press that typed it.
      if (hold_keys) return false;
      if (presses_ > 0 && !text_may_follow_) return false;
      return true;
    case SDL_MOUSEMOTION:
      // A press or release is seen where it happened.
      if (button_) return false;
      moved_ = true;
      text_may_follow_ = false;
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      // One button change a frame; a release waits for a frame that saw the
      // pointer where it is let go (the row a drop lands on).
      if (button_ || presses_ > 0 || (event.type == SDL_MOUSEBUTTONUP && moved_)) return false;
      button_ = true;
      text_may_follow_ = false;
      return true;
    default: return true;
  }
}

}  // namespace tavro::gui
