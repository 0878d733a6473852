#pragma once
// Text from files, tags, peers or the user on its way to a terminal: control
// characters escaped (so a tag cannot set the title or move the cursor) and
// invalid UTF-8 as U+FFFD.

#include "base/text.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tavro::cli {

inline std::string shown(std::string_view text) { return tavro_core::text::escape_controls(text); }
inline std::string shown_path(const std::filesystem::path& path) { return shown(std::string_view(path.native())); }

}  // namespace tavro::cli
