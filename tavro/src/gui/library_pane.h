#pragma once
// The Library tab: its lists, views and selection over the window's own
// connection.

#include "library/query.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::gui {

struct App;
struct LibraryItem;
struct LibraryView;

namespace library_pane {
// The files an item stands for, as the queue and uploads take them.
std::vector<std::filesystem::path> selected_tracks(const App& app, const LibraryItem& item);

// Reloads everything for the current view, filter and source.
void reload(App& app);
// Sets the database's scope for the current view, filter and source before
// a query made outside reload; failures are ignored.
void prepare_scope(App& app);

// Opens a view (a tab, or a row opened); the file whose picture is wanted.
std::optional<std::filesystem::path> open_tab(App& app, LibraryView view);

// The index's track for a file and the server whose mirror holds it.
struct LibraryTrack {
  tavro_core::library::query::Track track;
  std::optional<std::string> server;  // none: a local library
};
std::optional<LibraryTrack> library_track(App& app, const std::filesystem::path& path);
}  // namespace library_pane

}  // namespace tavro::gui
