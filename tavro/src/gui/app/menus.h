#pragma once
// Context menus: the menu the window shows (App::menu), the entries of the
// library-row and queue-row menus, where the popup goes and how it is drawn.
// The entries are computed once when a menu opens (file checks included) and
// never refreshed while it is open; the view only draws them.

#include "gui/app/library_pane.h"
#include "gui/messages/common.h"
#include "gui/runtime/layout.h"
#include "player/queue.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::gui {

struct App;
struct LibraryKey;
class Ui;

// One line of a menu; without a message it is shown disabled and cannot be
// pressed.
struct MenuEntry {
  std::string label;
  std::optional<BoxedMessage> message;
  bool enabled() const { return message.has_value(); }
};

// The menu on screen: its entries in display order and the anchor, the
// window point (logical pixels) where it was opened.
struct ContextMenu {
  std::vector<MenuEntry> entries;
  float x = 0.0f;
  float y = 0.0f;
};

inline constexpr float kMenuWidth = 210.0f;
inline constexpr float kMenuEntryHeight = 26.0f;
inline constexpr float kMenuPadding = 4.0f;

// The menu box of n entries for an anchor in a window of the size given:
// kept inside the right edge (x at most W − 214, the box narrowed to end at
// the edge) and opened upward when it would pass the bottom, never above or
// left of 0. A NaN anchor x is kept as it is.
Rect menu_box(std::size_t entries, Point anchor, Size window);

// "Go to artist" and "Go to album" for a song's lookup: both disabled
// without a library track.
std::array<MenuEntry, 2> go_to_entries(const std::optional<library_pane::LibraryTrack>& track);

// The library row menu for the pressed key: collapses the selection to the
// key unless it is part of it, then lists the entries.
std::vector<MenuEntry> library_menu(App& app, const LibraryKey& key);

// The queue row menu for the pressed entry: collapses the queue selection to
// it unless it is selected, then lists the entries.
std::vector<MenuEntry> track_menu(App& app, tavro_core::queue::EntryId id);

// " ({} songs)" for two or more, else empty.
std::string count_suffix(std::size_t songs);

// Whether a track may be offered for upload: its file exists and it does not
// lie inside the cache of downloaded server songs (`cache`, when known).
bool uploadable(const std::filesystem::path& file, const std::optional<std::filesystem::path>& cache);

// Draws App::menu over the window with the full-window catcher that closes
// it on a press outside its entries (nothing without a menu).
void menu_view(const App& app, Ui& ui);

}  // namespace tavro::gui
