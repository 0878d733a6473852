#pragma once
// The window's start: the state from the session and settings, the engine,
// the saver, then the runtime's loop until the window closes.

#include "gui/platform/hand_over.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace tavro::gui {

// `hand_over` is the listener the entry bound for later starts, if any.
int run_window_app(const std::vector<std::filesystem::path>& files, std::optional<HandOver> hand_over = std::nullopt);

}  // namespace tavro::gui
