#include "gui/window/window_main.h"

#include "gui/app/app.h"
#include "gui/messages/message.h"
#include "gui/window/boot.h"
#include "gui/window/runtime.h"
#include "gui/window/start_notice.h"
#include "gui/window/window_start.h"
#include "settings/persist.h"
#include "settings/prefs.h"
#include "settings/session.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>

namespace tavro::gui {

namespace persist = tavro_core::persist;

int run_window_app(const std::vector<std::filesystem::path>& files, std::optional<HandOver> hand_over) {
  LaunchRecord launch;
  launch.files = files;
  launch.listener = std::move(hand_over);
  launch.state_path = persist::session_path();
  launch.config_path = persist::prefs_path();
  // Earlier versions kept the session beside the settings: it moves once.
  // When it cannot, it is read and saved where it is, so nothing is lost.
  if (const auto old_path = persist::old_session_path(); old_path && launch.state_path) {
    if (const auto error = persist::move_old_session(*old_path, *launch.state_path)) {
      std::fprintf(stderr, "tavro: cannot move %s to %s: %s\n", old_path->c_str(), launch.state_path->c_str(),
                   error.message().c_str());
      launch.state_path = old_path;
    }
  }
  // The session first, then the settings; a reset of the settings is the one reported.
  std::optional<persist::ResetNotice> session_reset, prefs_reset;
  if (launch.state_path) std::tie(launch.session, session_reset) = persist::load_session(*launch.state_path);
  if (launch.config_path) std::tie(launch.prefs, prefs_reset) = persist::load_prefs(*launch.config_path);
  launch.notice = report_start_notices(start_notices(prefs_reset, session_reset, launch.state_path.has_value()));
  // The window first: its GL driver is the largest load of the start; the
  // engine's first decode loads the decoders once the first frame is shown.
  auto runtime = Runtime::open_window(window_start(launch));
  if (!runtime) {
    std::fprintf(stderr, "tavro: %s\n", runtime.error().c_str());
    return 1;
  }
  // Later starts find this window only now that it is there to take them.
  std::optional<Published> published;
  if (launch.listener) {
    if (auto named = publish_contact(*launch.listener)) {
      published = std::move(*named);
    } else {
      std::fprintf(stderr, "tavro: single-instance listener unavailable: %s\n", named.error().c_str());
      launch.listener.reset();
    }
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
  App emptied;
  emptied.closing = true;
  App app = std::exchange((*runtime)->app(), std::move(emptied));
  runtime->reset();
  { App closing = std::move(app); }
  if (published) withdraw_contact(*published);
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(status);
}

}  // namespace tavro::gui
