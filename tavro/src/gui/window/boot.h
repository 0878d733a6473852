#pragma once
// The window application's start-up: the engine and the player, the one
// message channel, the workers, the session restored into the engine and the
// player, the window's own library connection and the server list, all into
// one App. It never fails as a whole: a step that fails reports and leaves
// its part of App empty.
//
// Threads: the window thread, once, before the first frame; the library
// index is opened by the first job after it.

#include "engine/engine.h"
#include "gui/app/app.h"
#include "gui/runtime/task.h"
#include "gui/window/runtime.h"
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
  double engine_ms = 0.0;  // the engine and the bridge
  double total_ms = 0.0;
};

// The window's library connection as its first job opened it: the index
// checked (and mended), the favourites backup read back, and the pane loaded
// (its lists, counts, star sets, servers) for the view, filter and scope the
// window showed when the job began.
struct LibraryStart {
  LibraryPane pane;
  LibraryView view;
  std::string filter;
  LibraryScope scope;
  std::optional<std::string> error_text;  // the open's failure, for the pane's error line
  std::optional<std::string> message;     // for the status line
  double db_open_ms = 0.0;
  double favorites_ms = 0.0;  // only without stars
  double lists_ms = 0.0;
};

// What the start-up leaves for the answer of that job: the workers that use
// the index start only once the window's open has checked it.
struct LateStart {
  std::filesystem::path db_path;
  SpawnFn spawn;
  LevelsStarter levels;
  bool notice_shown = false;
  std::optional<std::string> servers_message;
};

struct Booted {
  App app;
  Task task;
  BootTimings timings;
};

// Where the window opens and at which zoom, by the rules the start-up's App
// follows: the program opens the window from it before the start-up runs.
WindowStart window_start(const LaunchRecord& launch);

// A saved window as the screen can take it at `scale`: none when its size is
// not a finite number of pixels from 1 to SDL's 16384 (the session file
// keeps whatever was written there); its place dropped when it lies beyond
// what X can address.
std::optional<tavro_core::persist::WindowState> usable_window(
    const std::optional<tavro_core::persist::WindowState>& saved, float scale);

// Everything up to the first frame. The returned task opens the library
// index; its answer (LibraryOpened) goes to finish_start.
Booted boot(LaunchRecord launch, BootHooks hooks = {});

// Runs on a job thread.
LibraryStart open_library(const std::filesystem::path& db_path, const std::filesystem::path& folder, LibraryView view,
                          std::string filter, LibraryScope scope);
// The start-up's second half, on the window thread; only the first call counts.
void finish_start(App& app, LibraryStart&& start);

// The first of the start-up messages that exists: the entry's notice, the
// library's, the servers'.
std::optional<std::string> startup_message(const std::optional<std::string>& notice,
                                           const std::optional<std::string>& library,
                                           const std::optional<std::string>& servers);

}  // namespace tavro::gui
