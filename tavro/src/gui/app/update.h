#pragma once
// The one writer of App: each message goes to its area's update function
// (each in its own file), then the step every arm ends with.

#include "gui/runtime/task.h"

namespace tavro::gui {

struct App;
struct Message;

Task update(App& app, Message message);

// Runs a boxed message (from KeyPressed); nothing without one.
Task run_boxed_update(App& app, const Message* message);

// Takes a snapshot of the session and sends it to the saver (snapshot.cpp).
void save_session(App& app);

// Writes the settings at once; a failure ends on the status line.
void save_config(App& app);

// Whether the visualiser is on screen, by the window's layout.
bool visual_on_screen(const App& app);
// Stores visual_on_screen in the flag the bridge reads.
void set_visual_active(App& app);

}  // namespace tavro::gui
