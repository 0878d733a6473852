#pragma once
// The Library tab: its lists, views and selection over the window's own
// connection.

#include <filesystem>
#include <vector>

namespace tavro::gui {

struct App;
struct LibraryItem;

namespace library_pane {
// The files an item stands for, as the queue and uploads take them.
std::vector<std::filesystem::path> selected_tracks(const App& app, const LibraryItem& item);
}  // namespace library_pane

}  // namespace tavro::gui
