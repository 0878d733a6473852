#pragma once
// The desktop portal's file chooser (org.freedesktop.portal.FileChooser) on
// the session bus.

#include "gui/actions/file_dialog.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace tavro::gui::dialog {

// Shows the dialog and waits for the portal's answer: the chosen paths
// (none on a cancel, a refused answer or a failure of the portal itself);
// no answer at all when there is no session bus or no portal on it.
std::optional<std::vector<std::filesystem::path>> run_portal(const DialogRequest& request, DialogKind kind);

}  // namespace tavro::gui::dialog
