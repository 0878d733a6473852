#pragma once
// One scan of the music folders as the library thread runs it: the local
// library rows made to match the folders, then each folder (or each of the
// folders named) scanned in order with its progress sent to the window, and
// the starred tracks that moved followed at the end.

#include "gui/runtime/sender.h"
#include "gui/workers/library.h"
#include "library/db/db.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <vector>

namespace tavro::gui::workers {

// `only`: scan just the libraries whose root is one of these folders, in
// the order of `roots`. The stop flag ends the scan between steps; what was
// read is kept and the report says it stopped.
LibraryAnswer background_scan(tavro_core::library::LibraryDb& db, const std::vector<std::filesystem::path>& roots,
                              const std::optional<std::vector<std::filesystem::path>>& only,
                              const std::atomic<bool>& stop, const GuiSender& gui);

// True when both name the same folder as the library rows key them.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tavro::gui::workers
