#include "gui/window_main.h"

#include "base/user_dirs.h"
#include "gui/app.h"
#include "gui/boot.h"
#include "gui/messages/message.h"
#include "gui/runtime.h"
#include "gui/start_notice.h"
#include "gui/window_start.h"
#include "settings/prefs.h"
#include "settings/session.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>

namespace tavro::gui {

int run_window_app(const std::vector<std::filesystem::path>& files, std::optional<HandOver> hand_over) {
  LaunchRecord launch;
  launch.files = files;
  launch.listener = std::move(hand_over);
  if (const auto dirs = tavro_core::base::user_dirs()) {
    launch.state_path = dirs->config / "state.toml";
    launch.config_path = dirs->config / "config.toml";
  }
  // The session first, then the settings; a reset of the settings is the one reported.
  std::optional<tavro_core::persist::ResetNotice> session_reset, prefs_reset;
  if (launch.state_path) std::tie(launch.session, session_reset) = tavro_core::persist::load_session(*launch.state_path);
  if (launch.config_path) std::tie(launch.prefs, prefs_reset) = tavro_core::persist::load_prefs(*launch.config_path);
  launch.notice = report_start_notices(start_notices(prefs_reset, session_reset, launch.state_path.has_value()));
  // The window first: its GL driver is the largest load of the start; the
  // engine's first decode loads the decoders once the first frame is shown.
  auto runtime = Runtime::open_window(window_start(launch));
  if (!runtime) {
    std::fprintf(stderr, "tavro: %s\n", runtime.error().c_str());
    return 1;
  }
  Booted booted = boot(std::move(launch));
  (*runtime)->attach(std::move(booted.app));
  apply_window_start(**runtime);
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
