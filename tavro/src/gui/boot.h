#pragma once
// The window application's start-up: the engine and the player, the one
// message channel, the workers, the session restored into the engine and the
// player, the window's own library connection and the server list, all into
// one App. It never fails as a whole: a step that fails reports and leaves
// its part of App empty.
//
// Threads: the window thread, once, before the first frame.

#include "engine/engine.h"
#include "gui/app.h"
#include "gui/task.h"
#include "gui/workers/frame.h"
#include "gui/workers/instance.h"
#include "gui/workers/levels.h"
#include "settings/prefs.h"
#include "settings/session.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::gui {

// What the program's entry hands the start-up.
struct LaunchRecord {
  tavro_core::persist::SessionState session;
  tavro_core::persist::Prefs prefs;
  std::optional<std::filesystem::path> state_path;
  std::optional<std::filesystem::path> config_path;
  std::optional<HandOverListener> listener;
  // What the entry's loaders had to say ("config.toml was unreadable and has
  // been reset").
  std::optional<std::string> notice;
  std::vector<std::filesystem::path> files;  // given on the command line
};

// What tests replace: the thread start, the sound output and the library
// thread.
struct BootHooks {
  SpawnFn spawn = default_spawn();
  tavro_core::engine::OutputOpener opener;  // none: the system's default output
  LibraryStarter library;                   // none: spawn_library_thread
  // None: those links stay absent.
  LevelsStarter levels = workers::spawn_levels_thread;
  InstanceStarter instance = workers::spawn_instance_thread;
};

// Where the start-up's time went, in milliseconds.
struct BootTimings {
  double engine_ms = 0.0;     // the engine and the bridge
  double db_open_ms = 0.0;    // "library.db" opened and set up
  double favorites_ms = 0.0;  // the favourites backup read back (only without stars)
  double lists_ms = 0.0;      // the library pane's lists loaded
  double total_ms = 0.0;
};

struct Booted {
  App app;
  Task task;
  BootTimings timings;
};

Booted boot(LaunchRecord launch, BootHooks hooks = {});

// The first of the start-up messages that exists: the entry's notice, the
// library's, the servers'.
std::optional<std::string> startup_message(const std::optional<std::string>& notice,
                                           const std::optional<std::string>& library,
                                           const std::optional<std::string>& servers);

}  // namespace tavro::gui
