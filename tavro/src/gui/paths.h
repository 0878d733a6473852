#pragma once
// Paths as the window compares and names them.

#include <filesystem>
#include <string>

namespace tavro::gui {

struct App;

// Component by component: a trailing "/" and inner "." do not count.
bool path_eq(const std::filesystem::path& a, const std::filesystem::path& b);
// path_in_folder is in gui/workers/frame.h.
// The file name without its extension, as text.
std::string path_stem_text(const std::filesystem::path& path);
// The title a queue row shows for a path (tags, then the index, then the name).
std::string path_title(const App& app, const std::filesystem::path& path);

}  // namespace tavro::gui
