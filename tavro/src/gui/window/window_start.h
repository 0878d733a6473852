#pragma once
// What the window gets at its start besides its size and place: the size
// limits of its layout, its level and the program's icon.

#include "gui/app/app.h"
#include "gui/runtime/task.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tavro::gui {

class Runtime;

// Logical pixels; the compact layout's width is unbounded, its height at
// most 200.
struct WindowLimits {
  float min_width = 0.0f;
  float min_height = 0.0f;
  std::optional<float> max_width;
  std::optional<float> max_height;
};
WindowLimits window_limits(bool compact);

// The limits and the level as window operations.
Task start_window_task(const App& app);

// The program's icon, 256 × 256 RGBA rows; none when it cannot be decoded.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};
std::optional<Icon> decode_icon(const std::uint8_t* png, std::size_t size);
std::optional<Icon> program_icon();

// Applies the task and the icon to the open window.
void apply_window_start(Runtime& runtime);

}  // namespace tavro::gui
