#pragma once
// The first-start screen: what the program does and the three ways in.

#include "gui/runtime/layout.h"
#include "gui/runtime/style.h"

#include <filesystem>
#include <optional>

namespace tavro::gui {

class Ui;
struct Message;

void welcome_view(Ui& ui, Rect rect, const std::optional<std::filesystem::path>& music_folder, Color accent);

}  // namespace tavro::gui
