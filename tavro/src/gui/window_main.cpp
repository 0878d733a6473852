#include "gui/window_main.h"

#include "base/user_dirs.h"
#include "engine/handle.h"
#include "gui/app.h"
#include "gui/audio_output.h"
#include "gui/library_scope.h"
#include "gui/messages/message.h"
#include "gui/runtime.h"
#include "gui/sizes.h"
#include "gui/start_notice.h"
#include "gui/window_start.h"
#include "gui/workers/instance.h"
#include "gui/update.h"
#include "gui/visual/state.h"
#include "settings/prefs.h"
#include "settings/saver.h"
#include "settings/session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>

namespace tavro::gui {

App make_app(tavro_core::persist::SessionState session, tavro_core::persist::Prefs prefs) {
  App app;
  if (session.window) app.main_window = *session.window;
  if (session.mini_window) app.compact_window = *session.mini_window;
  app.compact = session.mini;
  app.always_on_top = session.always_on_top;
  app.card = session.card;
  app.card_vis_share = std::clamp(session.card_vis_share, 0.0f, 0.85f);
  app.lyrics = session.lyrics;
  app.info_pane = session.info_pane;
  app.lyrics_height = session.lyrics_height;
  app.vis_height = session.vis_height;
  app.visual = visual::from_session(session);
  // layout
  app.card_layout = pane_position_from(session.card_layout);
  app.card_split = std::clamp(session.card_split, 0.15f, 0.85f);
  app.card_info = session.card_info;
  app.lyrics_split = std::clamp(session.lyrics_split, 0.2f, 0.8f);
  app.side_tab = session.side_tab == "library"    ? SideTab::Library
                 : session.side_tab == "eq"       ? SideTab::Eq
                 : session.side_tab == "settings" ? SideTab::Settings
                                                  : SideTab::Browse;
  // playback
  app.show_remaining = session.show_remaining;
  app.queue_pane.queue_name = session.queue_name;
  app.queue_pane.queue_playlist = session.queue_playlist;
  app.queue_pane.queue_play_order = session.queue_play_order;
  app.radio_seed = session.radio_seed;
  app.library_pane.scope = scope_from_word(session.lib_scope);
  app.status.volume = session.volume;
  app.ui_scale = std::isfinite(prefs.ui_scale) ? std::clamp(prefs.ui_scale, 0.7f, 2.5f) : 1.0f;
  app.session = std::move(session);
  app.prefs = std::move(prefs);
  set_visual_active(app);
  return app;
}

int run_window_app(const std::vector<std::filesystem::path>&, std::optional<HandOver> hand_over) {
  // TODO: the hand-over to a running window, the session restore into the
  // player and the files given come with the start-up.
  const auto dirs = tavro_core::base::user_dirs();
  std::optional<std::filesystem::path> state_path, config_path;
  tavro_core::persist::SessionState session;
  tavro_core::persist::Prefs prefs;
  if (dirs) {
    state_path = dirs->config / "state.toml";
    config_path = dirs->config / "config.toml";
  }
  // The session first, then the settings; a reset of the settings is the one reported.
  std::optional<tavro_core::persist::ResetNotice> session_reset, prefs_reset;
  if (state_path) std::tie(session, session_reset) = tavro_core::persist::load_session(*state_path);
  if (config_path) std::tie(prefs, prefs_reset) = tavro_core::persist::load_prefs(*config_path);
  const auto notice = report_start_notices(start_notices(prefs_reset, session_reset, state_path.has_value()));
  App app = make_app(std::move(session), std::move(prefs));
  app.config_path = config_path;
  app.status_text = notice;

  auto started = tavro_core::engine::start_engine(open_audio_output);
  if (!started) {
    std::fprintf(stderr, "tavro: cannot start engine thread: %s\n", started.error().c_str());
  } else {
    app.tap = started->tap;
    app.player.emplace(std::move(started->handle));
    // Until the full start-up lands: what the snapshot writes back (volume,
    // repeat, queue, current entry, shuffle order) is restored first, so a
    // run does not empty the saved session.
    const auto& saved = app.session;
    auto& player = *app.player;
    player.engine().set_volume(saved.volume);
    player.set_repeat(saved.repeat);
    for (const auto& path : saved.queue) player.queue().push_path(path);
    if (saved.shuffle) {
      player.set_shuffle(true);
      player.restore_shuffle_order(saved.shuffle_order);
    }
    if (saved.current && *saved.current < player.queue().entries.size()) {
      const auto& entry = player.queue().entries[*saved.current];
      if (entry.playable) {
        player.load_entry_at(entry.id, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::duration<double>(saved.position_secs)));
      }
    }
    app.status = player.engine().status();
    app.status.volume = saved.volume;
  }

  auto runtime = Runtime::open(std::move(app));
  if (!runtime) {
    std::fprintf(stderr, "tavro: %s\n", runtime.error().c_str());
    return 1;
  }
  apply_window_start(**runtime);
  App& live = (*runtime)->app();
  if (state_path) {
    GuiSender sender = (*runtime)->sender();
    live.saver = tavro_core::persist::spawn_saver(*state_path, [sender](const std::error_code& error) {
      std::fprintf(stderr, "tavro: cannot save session: %s\n", error.message().c_str());
      sender.send(msg::Status{"Cannot save session: " + error.message()});
    });
  }
  // hand-over: started here until the full start-up takes the listener.
  auto instance_stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<tavro_core::persist::WorkerThread> instance;
  if (hand_over) {
    auto started_instance = workers::spawn_instance_thread(std::move(*hand_over), (*runtime)->sender(), instance_stop);
    if (started_instance) {
      instance.emplace(std::move(*started_instance));
    } else {
      std::fprintf(stderr, "tavro: cannot start the single-instance thread: %s\n", started_instance.error().c_str());
    }
  }
  (*runtime)->sender().send(msg::WindowOpened{(*runtime)->window_id()});
  const int status = (*runtime)->run();
  instance_stop->store(true);
  if (instance) instance->join_for(std::chrono::milliseconds(1000));
  return status;
}

}  // namespace tavro::gui
