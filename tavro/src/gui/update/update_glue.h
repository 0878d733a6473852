#pragma once
// What every message passes through, and the equaliser's way to the engine.
// Window thread only.

#include "gui/runtime/task.h"

#include <cstddef>

namespace tavro::gui {

struct App;
struct Message;

// Runs the update, then tells "tavro-fetch" about playlist changes (when a
// server is configured) and about a changed current or upcoming song (one
// NeedsChanged per change, nothing when the lists are as last sent).
Task update_then_notify(App& app, Message message);

// Whether the message is one of those that change playlists.
bool changes_playlists(const Message& message);

// Clamps the settings' equaliser, marks the settings unsaved and the preset
// custom, sends it to the engine and shows it in the status copy at once.
void apply_eq(App& app);
void set_eq_preamp(App& app, float db);
// A band of 10 or more changes nothing.
void set_eq_band(App& app, std::size_t band, float db);

// With the automatic equaliser on and a song playing: tells the server the
// user's equaliser for it ("Flat" when the equaliser is off).
void report_eq_choice(App& app);

// A radio queue: a seed and a name that begins with "Radio · ".
bool is_radio_queue(const App& app);

}  // namespace tavro::gui
