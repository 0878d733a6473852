#include "gui/window_main.h"

#include "base/user_dirs.h"
#include "gui/app.h"
#include "gui/boot.h"
#include "gui/messages/message.h"
#include "gui/runtime.h"
#include "settings/prefs.h"
#include "settings/session.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace tavro::gui {

// TODO: the hand-over to a running window comes first, with the instance
// listener, which then goes into the launch record.
int run_window_app(const std::vector<std::filesystem::path>& files) {
  LaunchRecord launch;
  launch.files = files;
  if (const auto dirs = tavro_core::base::user_dirs()) {
    launch.state_path = dirs->config / "state.toml";
    launch.config_path = dirs->config / "config.toml";
    auto [prefs, prefs_notice] = tavro_core::persist::load_prefs(*launch.config_path);
    auto [session, session_notice] = tavro_core::persist::load_session(*launch.state_path);
    launch.prefs = std::move(prefs);
    launch.session = std::move(session);
    if (prefs_notice) launch.notice = "config.toml was unreadable and has been reset";
    else if (session_notice) launch.notice = "Saved session was unreadable and has been reset";
  }
  Booted booted = boot(std::move(launch));

  auto runtime = Runtime::open(std::move(booted.app));
  if (!runtime) {
    std::fprintf(stderr, "tavro: %s\n", runtime.error().c_str());
    return 1;
  }
  (*runtime)->perform(std::move(booted.task));
  (*runtime)->sender().send(msg::WindowOpened{(*runtime)->window_id()});
  const int status = (*runtime)->run();

  // Closing: the window and the channel's receiving end go first, so a
  // worker's late send fails; then the state, whose members close every
  // channel and stop flag, join the saver (after its last write) and the
  // engine, and then the other workers within one deadline. A worker still
  // inside a network call is left behind, so the process ends here without
  // running static destructors under it.
  // The runtime's own close still hands pending answers to an App: an empty one.
  App app = std::exchange((*runtime)->app(), App{});
  runtime->reset();
  { App closing = std::move(app); }
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(status);
}

}  // namespace tavro::gui
