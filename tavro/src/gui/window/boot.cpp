#include "gui/window/boot.h"

#include "gui/app/browse.h"

#include "base/log.h"
#include "cache/song_cache.h"
#include "engine/eq_presets.h"
#include "engine/handle.h"
#include "gui/actions/servers_form.h"
#include "gui/actions/snapshot.h"
#include "gui/app/library_pane.h"
#include "gui/app/requests.h"
#include "gui/app/sizes.h"
#include "gui/app/update.h"
#include "gui/app/update_areas.h"
#include "gui/platform/audio_output.h"
#include "gui/visual/state.h"
#include "gui/workers/bridge.h"
#include "gui/workers/fetch.h"
#include "gui/workers/info.h"
#include "gui/workers/instance.h"
#include "gui/workers/levels.h"
#include "gui/workers/lyrics.h"
#include "gui/workers/meta.h"
#include "library/users/favorites.h"
#include "lookup/client.h"
#include "remote/servers.h"
#include "settings/persist.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

namespace tavro::gui {

namespace fs = std::filesystem;
namespace engine = tavro_core::engine;
namespace db = tavro_core::library;
namespace persist = tavro_core::persist;
namespace player = tavro_core::player;
namespace base = tavro_core::base;

namespace {

// The milliseconds since the last call, or since made.
class Lap {
 public:
  double operator()() {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - mark_).count();
    mark_ = now;
    return ms;
  }

 private:
  std::chrono::steady_clock::time_point mark_ = std::chrono::steady_clock::now();
};

float clamp_or(float value, float lo, float hi, float fallback) {
  return std::isfinite(value) ? std::clamp(value, lo, hi) : fallback;
}

// The engine, or a handle without a thread whose commands are logged and
// dropped, with an event channel that is already closed.
engine::StartedEngine start_engine_or_none(engine::OutputOpener opener) {
  auto started = engine::start_engine(std::move(opener));
  if (started) return std::move(*started);
  tavro_core::log::error("tavro_core::engine", "cannot start engine thread: {}", started.error());
  auto [commands, unread] = base::channel<engine::EngineCommand>();
  auto [unsent, events] = base::channel<engine::EngineEvent>();
  return engine::StartedEngine{engine::EngineHandle(std::move(commands), std::make_shared<engine::SharedStatus>()),
                               std::move(events), std::make_shared<engine::Tap>()};
}

}  // namespace

std::optional<std::string> startup_message(const std::optional<std::string>& notice,
                                           const std::optional<std::string>& library,
                                           const std::optional<std::string>& servers) {
  if (notice) return notice;
  if (library) return library;
  return servers;
}

LibraryStart open_library(const fs::path& db_path, const fs::path& folder, LibraryView view, std::string filter,
                          LibraryScope scope) {
  Lap lap;
  LibraryStart out;
  auto opened = db::open_db(db_path);
  out.db_open_ms = lap();
  if (!opened) {
    out.error_text = db::to_string(opened.error());
    return out;
  }
  if (opened->recovery) {
    std::fprintf(stderr, "tavro: library index rebuilt: %s\n", opened->recovery->reason.c_str());
    out.message = "The library index was damaged and is being rebuilt";
  }
  LibraryPane& pane = out.pane;
  pane.db.emplace(std::move(opened->db));
  auto restored = tavro_core::favorites::restore_backup(folder, *pane.db, db::UserId::LOCAL);
  if (!restored) {
    const std::string text = tavro_core::favorites::to_string(restored.error());
    std::fprintf(stderr, "tavro: %s\n", text.c_str());
    out.message = "Favorites: " + text;
  } else if (*restored > 0) {
    std::fprintf(stderr, "tavro: restored %llu favorites from the backup\n", static_cast<unsigned long long>(*restored));
  }
  out.favorites_ms = lap();
  out.view = view;
  out.filter = filter;
  out.scope = scope;
  pane.view = std::move(view);
  pane.filter = std::move(filter);
  pane.scope = std::move(scope);
  library_pane::reload(pane);
  // The check and the lists' pass over every track leave the file's pages
  // mapped into this connection; the window needs none of them until its
  // next query, which maps what it reads again.
  db::release_idle_memory(*pane.db);
  // What the pass freed would stay in this worker's arena for good: the
  // window does no such pass again until a scan or a write.
  malloc_trim(0);
  out.lists_ms = lap();
  return out;
}

void finish_start(App& app, LibraryStart&& start) {
  const std::shared_ptr<LateStart> late = std::exchange(app.late_start, nullptr);
  if (!late) return;  // answered once
  LibraryPane& pane = app.library_pane;
  LibraryPane& loaded = start.pane;
  if (loaded.db) {
    pane.db.emplace(std::move(*loaded.db));
    if (pane.view == start.view && pane.filter == start.filter && pane.scope == start.scope) {
      pane.scope = std::move(loaded.scope);  // "This PC" when the chosen server is gone
      pane.servers = std::move(loaded.servers);
      pane.stats = loaded.stats;
      pane.starred_sets = std::move(loaded.starred_sets);
      pane.search_results = std::move(loaded.search_results);
      pane.lists = std::move(loaded.lists);
      pane.starred = std::move(loaded.starred);
      pane.plays = std::move(loaded.plays);
      pane.playlists = std::move(loaded.playlists);
      pane.open_playlist = std::move(loaded.open_playlist);
      pane.error_text = std::move(loaded.error_text);
      library_pane::rebuild_rows(pane);
    } else {
      library_pane::reload(pane);  // what the user chose while the index opened
    }
  }
  if (start.error_text) pane.error_text = std::move(start.error_text);
  // The library's message ranks below the entry's notice and above the
  // servers'; one the user dismissed or that something newer replaced stays gone.
  if (start.message && !late->notice_shown && (!app.status_text || app.status_text == late->servers_message)) {
    app.status_text = std::move(start.message);
  }

  const persist::Prefs& prefs = app.prefs;
  if ((!prefs.roots.empty() || !app.servers.empty()) && start_library_worker(app, late->db_path)) {
    if (app.library_worker->send(library::SetRoots{prefs.roots})) {
      app.library_worker->send(library::SetServers{app.servers});
    }
  }
  if (app.message_sender) {
    const GuiSender& gui = *app.message_sender;
    app.lyrics_sender = workers::start_lyrics_thread(late->spawn, app.workers, late->db_path, app.servers, gui,
                                                     prefs.lookups.lrclib_url);
    app.info_sender = workers::start_info_thread(late->spawn, app.workers, late->db_path, app.servers, gui,
                                                 tavro_core::lookup::services_of(prefs.lookups));
    // Song downloads, covers, the outbox and the server's answers.
    workers::start_fetch_worker(late->spawn, app.workers, app.fetch,
                                {.db_path = late->db_path, .servers = app.servers, .roots = prefs.roots, .needs = nullptr,
                                 .gui = gui, .cache_gb = prefs.server_cache_gb, .report = {}});
  }
  if (late->levels && app.message_sender) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    if (auto t = late->levels(late->db_path, *app.message_sender, stop)) {
      app.workers.keep(std::move(*t));
      app.workers.keep_flag(stop);
      app.levels_stop = std::move(stop);
    } else {
      report_start_failure(start_failure::levels, t.error());
    }
  }
  // What a song playing since the first frame waits for.
  request_lyrics(app);
  request_song_info(app);
}

float start_scale(const persist::Prefs& prefs) { return clamp_or(prefs.ui_scale, 0.7f, 2.5f, 1.0f); }

std::optional<persist::WindowState> usable_window(const std::optional<persist::WindowState>& saved, float scale) {
  if (!saved) return std::nullopt;
  const auto length = [scale](float v) {
    return std::isfinite(v) && v * scale >= 1.0f && v * scale <= kUnboundedLength;
  };
  if (!length(saved->width) || !length(saved->height)) return std::nullopt;
  // X keeps window places in 16 bits.
  const auto place = [scale](const std::optional<float>& v) {
    return v && std::isfinite(*v) && std::fabs(*v * scale) <= 32767.0f;
  };
  persist::WindowState usable = *saved;
  if (!place(usable.x) || !place(usable.y)) usable.x = usable.y = std::nullopt;
  return usable;
}

WindowStart window_start(const LaunchRecord& launch) {
  const persist::SessionState& session = launch.session;
  const float scale = start_scale(launch.prefs);
  if (session.mini) return WindowStart{usable_window(session.mini_window, scale).value_or(kCompactWindowDefault), scale};
  return WindowStart{usable_window(session.window, scale).value_or(kMainWindowDefault), scale};
}

App make_app(persist::SessionState session, persist::Prefs prefs) {
  App app;
  const float scale = start_scale(prefs);
  if (auto form = usable_window(session.window, scale)) app.main_window = *form;
  if (auto form = usable_window(session.mini_window, scale)) app.compact_window = *form;
  app.compact = session.mini;
  app.always_on_top = session.always_on_top;
  app.side_tab = side_tab_from(session.side_tab);
  app.card = session.card;
  app.card_layout = pane_position_from(session.card_layout);
  app.card_split = clamp_or(session.card_split, 0.15f, 0.85f, 0.4f);
  app.card_vis_share = clamp_or(session.card_vis_share, 0.0f, 0.85f, 0.35f);
  app.card_info = session.card_info;
  app.info_pane = session.info_pane;
  app.lyrics = session.lyrics;
  app.lyrics_height = session.lyrics_height;
  app.lyrics_split = clamp_or(session.lyrics_split, 0.2f, 0.8f, 0.6f);
  app.vis_height = session.vis_height;
  app.visual = visual::from_session(session);
  app.show_remaining = session.show_remaining;
  app.ui_scale = start_scale(prefs);
  app.queue_pane.queue_name = session.queue_name;
  app.queue_pane.queue_playlist = session.queue_playlist;
  app.queue_pane.queue_play_order = session.queue_play_order;
  app.follow_current = true;
  app.radio_seed = session.radio_seed;
  app.library_pane.scope = scope_from_word(session.lib_scope);
  app.eq_builtin_presets = tavro_core::eq::builtin_presets();
  app.status.volume = session.volume;
  app.session = std::move(session);
  app.prefs = std::move(prefs);
  // settings: the browser opens where it was; the view asks for the read.
  app.browser = browse::locate(app.prefs.roots, app.session.browser_dir);
  set_visual_active(app);
  return app;
}

Booted boot(LaunchRecord launch, BootHooks hooks) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  Lap lap;
  BootTimings timings;
  const SpawnFn& spawn = hooks.spawn;
  const persist::SessionState session = launch.session;
  App app = make_app(std::move(launch.session), std::move(launch.prefs));
  app.config_path = launch.config_path;
  app.music_folder = persist::default_music_folder();
  app.library_starter = std::move(hooks.library);
  const persist::Prefs& prefs = app.prefs;

  // 1. The engine.
  engine::StartedEngine started =
      start_engine_or_none(hooks.opener ? std::move(hooks.opener) : engine::OutputOpener(open_audio_output));

  app.tap = started.tap;

  // 2. The one window channel; its receiver waits in the slot for the loop.
  auto [gui_tx, gui_rx] = base::channel<Message>();
  auto wake = std::make_shared<WakeState>();
  const GuiSender gui(std::move(gui_tx), wake);
  {
    std::lock_guard lock(app.message_receiver->mutex);
    app.message_receiver->receiver = std::move(gui_rx);
    app.message_receiver->wake = wake;
  }
  app.message_sender = gui;

  // 3. The bridge.
  {
    auto source = std::make_shared<ChannelBridgeSource>(std::move(started.events));
    start_worker(spawn, app.workers, "tavro-gui-bridge", start_failure::bridge,
                 [source, visual = app.visual_active, gui] {
                   run_bridge(*source, *visual, [&gui](Message m) { return gui.send(std::move(m)); });
                 });
  }

  timings.engine_ms = lap();

  // 4. The saver.
  if (launch.state_path) app.saver.emplace(persist::spawn_saver(*launch.state_path, saver_error_report(gui)));

  // The threads of steps 10 and 19 start here, before the player's first
  // command: the engine's first decode loads the decoders, and a thread
  // started during that load waits for the dynamic loader (60 ms in one
  // measured start).

  // 10. The hand-over listener.
  if (launch.listener && hooks.instance) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    if (auto t = hooks.instance(std::move(*launch.listener), gui, stop)) {
      app.workers.keep(std::move(*t));
      app.workers.keep_flag(std::move(stop));
    } else {
      report_start_failure(start_failure::instance, t.error());
    }
  }

  // 19. The metadata thread.
  {
    auto [meta_tx, meta_rx] = base::channel<MetaRequest>();
    auto requests = std::make_shared<base::Receiver<MetaRequest>>(std::move(meta_rx));
    if (start_worker(spawn, app.workers, "tavro-meta", start_failure::meta, [requests, gui] {
          run_meta(*requests, [&gui](Message m) { return gui.send(std::move(m)); });
        })) {
      app.meta_sender = std::move(meta_tx);
    }
  }

  // 5. The player, with the song cache's availability rule.
  app.player.emplace(std::move(started.handle));
  player::Player& p = *app.player;
  player::Availability available = [](const fs::path&) { return true; };
  if (const auto cache = tavro_core::cache::default_folder()) {
    available = cache_availability(*cache);
    p.set_availability(available);
  }

  // 6. The engine's settings, in this order.
  const engine::EngineHandle& engine_handle = p.engine();
  engine_handle.set_volume(session.volume);
  p.set_repeat(session.repeat);
  p.prepare_next();
  engine_handle.set_eq(prefs.eq);
  engine_handle.set_replay_gain(engine::GainSettings{prefs.playback.replay_gain_preamp_db, prefs.playback.replay_gain,
                                                     prefs.playback.prevent_clipping});
  engine_handle.set_transition(persist::transition_setting(prefs.playback));

  // 7. The saved queue; a file to be fetched into the cache stays playable.
  for (const fs::path& path : session.queue) {
    const bool can = available(path);
    const auto id = p.queue().push_path(path);
    if (!can) p.queue().set_playable(id, true);
  }

  // 8. The saved current entry, when it is inside the queue and playable.
  std::optional<std::pair<player::EntryId, std::chrono::nanoseconds>> restore;
  if (session.current && *session.current < p.queue().entries.size() &&
      p.queue().entries[*session.current].playable) {
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(session.position_secs));
    restore.emplace(p.queue().entries[*session.current].id, at);
  }
  if (restore) {
    if (launch.files.empty()) p.load_entry_at(restore->first, restore->second);
    else p.queue().current = restore->first;
  }
  p.set_shuffle(session.shuffle);
  p.restore_shuffle_order(session.shuffle_order);

  // 9. Files from the command line play in the "Opened" queue; the saved
  // queue stays the main queue, at its saved entry.
  if (!launch.files.empty()) {
    std::vector<fs::path> opened;
    for (const fs::path& given : launch.files) {
      auto expanded = tavro_core::queue::expand_path(given);
      opened.insert(opened.end(), std::make_move_iterator(expanded.begin()), std::make_move_iterator(expanded.end()));
    }
    if (!opened.empty()) {
      p.open_side_queue(opened);
      if (restore) p.set_stash_position(player::QueueSide::Main, restore->first, restore->second);
      app.queue_pane.shown_queue = player::QueueSide::Side;
    }
  }

  // 12. The server list (read before the index: the start-up message ranks it).
  std::optional<std::string> servers_message;
  if (const auto servers_file = tavro_core::remote::servers_path()) {
    if (auto list = tavro_core::remote::load_servers(*servers_file)) app.servers = std::move(*list);
    else servers_message = "Servers: " + tavro_core::remote::to_string(list.error());
  }
  library_pane::refresh_server_labels(app);

  // 11 and 13 … 17. The window's own library connection, then the workers
  // that use the index. Opening a large index (its check, the lists) takes
  // longer than a frame, so it runs as the window's first job and the rest
  // follows when it answers; the workers never open the file before the
  // window's open has mended it.
  Task task;
  const auto db_path = db::default_db_path();
  if (!db_path) {
    app.library_pane.error_text = "no data directory for the library index";
  } else {
    const fs::path folder = db_path->has_parent_path() ? db_path->parent_path() : fs::path(".");
    app.library_pane.db_folder = folder;
    auto late = std::make_shared<LateStart>();
    late->db_path = *db_path;
    late->spawn = spawn;
    late->levels = std::move(hooks.levels);
    late->notice_shown = launch.notice.has_value();
    late->servers_message = servers_message;
    app.late_start = late;
    task = Task(Job{"library-open",
                    [path = *db_path, folder, view = app.library_pane.view, filter = app.library_pane.filter,
                     scope = app.library_pane.scope]() -> std::optional<Message> {
                      return Message(msg::LibraryOpened{
                          std::make_shared<LibraryStart>(open_library(path, folder, view, filter, scope))});
                    }});
  }

  // 18. What the window shows first.
  if (!app.servers.empty()) app.server_form.progress = "Copying the library…";
  app.status = p.engine().status();
  app.status.volume = session.volume;
  app.status_text = startup_message(launch.notice, std::nullopt, servers_message);

  // 20. The queue's tags, and whether the visual is on screen.
  request_queue_tags(app);
  set_visual_active(app);

  // 21. The window's id is asked for by the runtime once the window exists.
  timings.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  return Booted{std::move(app), std::move(task), timings};
}

// The runtime takes its own messages (glyphs, fonts, pictures) before they
// reach update; nothing of App changes for them.
ArmResult update_runtime(App& app, RuntimeMsg&& message) {
  if (auto* opened = std::get_if<msg::LibraryOpened>(&message); opened && opened->start) {
    finish_start(app, std::move(*opened->start));
  }
  return {};
}

}  // namespace tavro::gui
