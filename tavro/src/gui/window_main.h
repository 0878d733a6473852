#pragma once
// The window's start: the state from the session and settings, the engine,
// the saver, then the runtime's loop until the window closes.

#include <filesystem>
#include <vector>

namespace tavro::gui {

int run_window_app(const std::vector<std::filesystem::path>& files);

}  // namespace tavro::gui
