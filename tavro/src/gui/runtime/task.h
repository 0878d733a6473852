#pragma once
// What an update asks the runtime to do after it: a list of effects, run in
// order. Window operations run on the window thread right after the update;
// focus and scroll requests are taken by the widget with that id in the next
// frame; jobs run on the "gui-task" pool and answer with a message.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavro::gui {

struct Message;

// Lengths at or above this are "unbounded" (SDL wants a number).
inline constexpr float kUnboundedLength = 16384.0f;

struct WindowOp {
  enum class Kind {
    Resize,          // to (x, y) = (width, height)
    Move,            // to (x, y)
    SetMinSize,      // (x, y)
    ClearMinSize,
    SetMaxSize,      // (x, y); kUnboundedLength for "no limit"
    ClearMaxSize,
    SetAlwaysOnTop,  // on
    Restore,         // out of the minimised state
    RaiseFocus,      // raise and take the keyboard focus
    AskNativeHandle,   // answered at once with WindowReady
    AskMonitorSize,    // answered at once with WindowMonitorSize
  };
  Kind kind = Kind::Restore;
  float x = 0.0f;  // logical pixels
  float y = 0.0f;
  bool on = false;
};

struct Exit {};
struct Focus {
  std::string id;
};
struct ScrollTo {
  std::string id;
  float y = 0.0f;  // absolute offset, clamped to the scroll range when taken
};
// Work off the window thread. The result, when there is one, is sent to the
// window; an exception that escapes becomes a status message.
struct Job {
  std::string name;
  std::function<std::optional<Message>()> run;
};

using Effect = std::variant<WindowOp, Exit, Focus, ScrollTo, Job>;

struct Task {
  std::vector<Effect> effects;

  Task() = default;
  Task(Effect effect) { effects.push_back(std::move(effect)); }

  bool empty() const { return effects.empty(); }
  Task& then(Task other) {
    for (auto& e : other.effects) effects.push_back(std::move(e));
    return *this;
  }
};

}  // namespace tavro::gui
