#pragma once
// The folder browser of the Browse tab.

#include <filesystem>
#include <optional>

namespace tavro::gui {

struct App;

namespace browse {
// The folder the browser lists, when it lists one.
std::optional<std::filesystem::path> listed_folder(const App& app);
}  // namespace browse

}  // namespace tavro::gui
