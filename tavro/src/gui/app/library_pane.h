#pragma once
// The Library tab: its lists, views and selection over the window's own
// connection.

#include "gui/app/library_types.h"
#include "gui/runtime/task.h"

#include <cstddef>
#include <cstdint>
#include "library/query/query.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::library::query {
struct Track;
}

namespace tavro::gui {

struct App;
struct LibraryPane;
struct LibraryRow;
struct LibraryScope;
class Ui;
struct Color;
struct Picture;
struct LibraryAnswer;

// "1,234,567": the decimal digits with "," between groups of three.
std::string format_count(std::uint64_t n);
struct LibraryItem;
struct LibraryView;

namespace library_pane {

inline constexpr float kRowHeight = 36.0f;

// The pane's state (library_pane.cpp).
void reload(LibraryPane& pane);
// The database's library scope for the current view, filter and source;
// failures are ignored.
void prepare_scope(LibraryPane& pane);
// The ids the scope rule picks; none: every library.
std::optional<std::vector<std::int64_t>> scope_ids(LibraryPane& pane, const LibraryView& view, const std::string& filter,
                                                   const LibraryScope& scope);
// A job that reads, on a connection of its own, what a search of the
// pane's source needs before its first word (the artists, the albums and
// their words, kept for every connection of the file), so that the first
// keystroke does not pay for them on the window thread. None without a
// database.
Task prepare_search(LibraryPane& pane);
// Opens a view; the file whose picture the opened album wants.
std::optional<std::filesystem::path> open_tab(LibraryPane& pane, LibraryView view);
// Pops the back stack; the scroll offset to restore.
float go_back(LibraryPane& pane);
void set_filter(LibraryPane& pane, std::string text);
void set_source(LibraryPane& pane, LibraryScope scope);
void set_playlist_filter(LibraryPane& pane, std::string text);
void set_playlist_sort(LibraryPane& pane, bool recent);
// Key kinds 0 … 3: lines, pages, first, last. The offset to scroll to.
std::optional<float> move_cursor(LibraryPane& pane, std::uint64_t kind, std::int64_t step);
// Rows a page key moves over for a list of that height: at least 1.
std::size_t page_rows(float viewport_height);
// Takes the picture when the pane waits for that file.
void apply_meta(LibraryPane& pane, const std::filesystem::path& path, std::shared_ptr<const Picture> picture);
// Ends a scan; the status text of a failed one.
std::optional<std::string> apply_library_result(LibraryPane& pane, const LibraryAnswer& answer);
// The index's track for a file and the server whose mirror holds it.
struct LibraryTrack {
  tavro_core::library::query::Track track;
  std::optional<std::string> server;  // none: a local library
};
std::optional<LibraryTrack> library_track(LibraryPane& pane, const std::filesystem::path& path);
// Stars or unstars; the status text, when there is one. `backup` is set
// when the favourites files are to be rewritten.
std::optional<std::string> toggle_star(LibraryPane& pane, const LibraryKey& target, bool* backup = nullptr);

// The rows (library_rows.cpp).
// Rebuilds `rows` from the pane's lists for its view and filter.
void rebuild_rows(LibraryPane& pane);
bool search_mode(const LibraryPane& pane);
std::string_view header_text(const LibraryRow& row);
std::optional<LibraryKey> row_key(const LibraryPane& pane, const LibraryRow& row);
std::optional<LibraryItem> row_item(const LibraryPane& pane, const LibraryRow& row);
// The track a Track or Play row shows.
tavro_core::library::query::Track row_track(const LibraryPane& pane, const LibraryRow& row);
std::vector<LibraryKey> selection_keys(const LibraryPane& pane);
void click_row(LibraryPane& pane, const LibraryKey& key, bool control, bool shift);
std::optional<LibraryView> open_playlist_item(const LibraryKey& key);
std::optional<LibraryItem> press_row(const LibraryPane& pane, const LibraryKey& key);
void select_all(LibraryPane& pane);
void clear_selection(LibraryPane& pane);
std::optional<LibraryItem> selected_rows(const LibraryPane& pane);
// The files an item stands for, as the queue and uploads take them.
std::vector<std::filesystem::path> selected_tracks(const App& app, const LibraryItem& item);
std::vector<std::filesystem::path> selected_tracks(const LibraryPane& pane, const LibraryItem& item);

// The rows of a list to build for its scroll state: first … last − 1.
struct Window {
  std::size_t first = 0;
  std::size_t last = 0;
  float above = 0.0f;  // space before the first built row
  float below = 0.0f;  // after the last
};
Window visible_window(std::size_t rows, float scroll_y, float viewport_height);
// "12 min", "1 h 5 min".
std::string duration_text(std::int64_t ms);
// "3:07" of a track's length; empty when unknown.
std::string track_time(const std::optional<std::int64_t>& ms);

// The tab's drawing (library_view.cpp): header, status area and lists.
void tab_view(const App& app, Ui& ui);
// The ☆/★ toggle of a row: true when pressed.
bool star_button(Ui& ui, std::string_view id, bool starred, Color accent);
// Whether the file is starred, by the pane's stars.
bool starred_track(const LibraryPane& pane, const std::filesystem::path& path);

}  // namespace library_pane

}  // namespace tavro::gui
