#pragma once
// The desktop's handlers: the file manager and the web browser. Both start
// off the window thread and answer with a message only on failure.

#include "gui/runtime/task.h"

#include <filesystem>
#include <string>

namespace tavro::gui {

// Shows the file selected in the file manager; a failure sets the status
// "Cannot open the folder: …".
Task show_in_folder(const std::filesystem::path& path);

// Opens an "https://" link in the system handler; a failure sets the status
// "Cannot open {link}: …".
Task open_link(const std::string& link);

}  // namespace tavro::gui
