#pragma once
// The window's frame: the compact, standard and card layouts under the
// dialogs overlay. The pieces the layouts share are here for the card.

#include "gui/messages/layout.h"
#include "gui/runtime/layout.h"
#include "gui/runtime/ui.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::gui {

struct App;

// The height the player panel takes in the standard and card layouts: its
// own, as its form (card or not) needs.
float player_panel_height(const App& app);

// "Downloading {name}…" while the player waits for the current entry's file
// (a server song still being fetched); the name loses its extension.
std::optional<std::string> downloading_text(const App& app);
std::string downloading_text(const std::filesystem::path& path);

// The player panel at its place.
void player_panel_at(const App& app, Ui& ui, Rect rect);
// The visualiser's canvas at its place.
void visual_at(const App& app, Ui& ui, Rect rect);
// The lyrics panel at its place.
void lyrics_at(const App& app, Ui& ui, Rect rect);

// A drag handle: a 40 by 2 bar (2 by 40 when `vertical`) centred in the
// strip, lit while its drag runs; a press sends `press`.
void drag_handle(Ui& ui, std::string_view id, Rect strip, bool vertical, bool lit, LayoutMsg press);

}  // namespace tavro::gui
