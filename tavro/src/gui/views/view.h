#pragma once
// The window's view and title: functions of App only.

#include <string>

namespace tavro::gui {

struct App;
class Ui;

// Draws the window; acts only by emitting messages.
void view(const App& app, Ui& ui);

// "Tavro" while nothing plays, else "{title} — Tavro".
std::string window_title(const App& app);

// The now-playing title of a track: "artist - title", the title alone, or
// the file name.
std::string now_playing_title(const App& app);

}  // namespace tavro::gui
