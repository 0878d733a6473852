#include "gui/app/requests.h"

#include "gui/app/app.h"
#include "library/db/db.h"

#include <utility>

namespace tavro::gui {

namespace fs = std::filesystem;

bool send_fetch_command(App& app, FetchCommand command) { return send_to_worker(app.fetch.sender, std::move(command)); }
bool send_lyrics_command(App& app, LyricsCommand command) { return send_to_worker(app.lyrics_sender, std::move(command)); }
bool send_info_command(App& app, InfoRequest command) { return send_to_worker(app.info_sender, std::move(command)); }
bool send_meta_command(App& app, MetaRequest command) { return send_to_worker(app.meta_sender, std::move(command)); }

void request_sound_profile(App& app, const fs::path& path, bool retry) {
  if (app.servers.empty()) return;
  const auto found = app.profiles.find(path);
  // Asked again only on request, and only once a lookup has ended without a profile.
  const bool ask = found == app.profiles.end() ||
                   (retry && !std::holds_alternative<sound::Asking>(found->second) &&
                    !std::holds_alternative<sound::Ready>(found->second));
  if (!ask || !app.fetch.sender) return;
  app.profiles[path] = sound::Asking{};
  if (!send_fetch_command(app, fetch::SongSound{path})) app.profiles.erase(path);
}

void request_song_info(App& app) {
  if (!app.now_playing) {
    app.song_info = SongInfoState{};
    return;
  }
  const bool needed = app.info_open || (app.card && app.card_info) || (!app.card && !app.compact && app.info_pane);
  if (!needed) return;
  // The info thread starts with the library index: ask once it runs.
  if (app.late_start) {
    app.song_info = SongInfoState{};
    app.song_info.state = info_card::LookingUp{};
    return;
  }
  const fs::path& path = app.now_playing->path;
  if (app.song_info.path && *app.song_info.path == path) return;  // a song is asked about once
  app.song_info.path = path;
  // An absent or ended thread would leave "Looking it up…" for good.
  if (send_info_command(app, info::Lookup{app.prefs.info_online, path})) app.song_info.state = info_card::LookingUp{};
  else app.song_info.state = info_card::Trouble{std::string(info_card::kThreadGone), false};
}

void request_lyrics(App& app) {
  LyricsPanel& panel = app.lyrics_panel;
  if (!app.now_playing) {
    panel = LyricsPanel{};
    return;
  }
  if (!app.lyrics) return;
  // The lyrics thread starts with the library index: ask once it runs.
  if (app.late_start) {
    panel = LyricsPanel{};
    panel.state = LyricsPanel::State::Looking;
    return;
  }
  const fs::path& path = app.now_playing->path;
  if (panel.path && *panel.path == path) return;  // path equality compares components
  panel = LyricsPanel{};
  panel.path = path;
  // A lyrics thread that has ended drops its sender here: "No lyrics" at once.
  panel.state = send_lyrics_command(app, lyrics::Lookup{app.prefs.lyrics_online, path}) ? LyricsPanel::State::Looking
                                                                                        : LyricsPanel::State::NotFound;
}

void flush_outbox(App& app) {
  if (!app.servers.empty()) send_fetch_command(app, fetch::FlushOutbox{});
}

namespace {

void request_tags_of(App& app, const std::vector<tavro_core::queue::QueueEntry>& entries, std::size_t first) {
  for (std::size_t i = first; i < entries.size(); ++i) {
    if (!app.meta_sender) return;
    if (!app.tags_asked.insert(entries[i].path).second) continue;
    send_meta_command(app, meta::Tags{entries[i].path});
  }
}

}  // namespace

void request_queue_tags(App& app) {
  request_tags_from(app, 0);
  // The main queue stashed behind the opened files shows in its tab too; one
  // restored at a start that opened files was never the playing queue.
  if (app.player && app.player->stash()) request_tags_of(app, app.player->stash()->queue.entries, 0);
}

void request_tags_from(App& app, std::size_t first) {
  if (app.player) request_tags_of(app, app.player->queue().entries, first);
}

void notify_workers_of_servers(App& app) {
  send_fetch_command(app, fetch::Servers{app.servers, app.prefs.roots});
  send_lyrics_command(app, lyrics::SetServers{app.servers});
  send_info_command(app, info::SetServers{app.servers});
}

std::optional<std::chrono::seconds> rescan_period(std::uint32_t minutes) {
  if (minutes == 0) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(minutes) * 60);
}

bool start_library_worker(App& app, const fs::path& db_path) {
  if (!app.message_sender) return false;
  LibraryThreadInputs inputs{db_path, rescan_period(app.prefs.rescan_minutes), *app.message_sender};
  auto link = app.library_starter ? app.library_starter(std::move(inputs)) : spawn_library_thread(std::move(inputs));
  if (!link) {
    report_start_failure(start_failure::library, link.error());
    return false;
  }
  // The thread joins the window's shared close deadline; the handle keeps
  // the sender and the stop flag.
  if (auto thread = std::exchange(link->thread, std::nullopt)) app.workers.keep(std::move(*thread));
  app.library_worker.emplace(std::move(link->sender), std::move(link->stop));
  return true;
}

namespace {

// Sends to the library worker; one that has ended is dropped, so the next
// need starts a new one.
bool send_library(App& app, LibraryRequest request) {
  if (!app.library_worker) return false;
  if (app.library_worker->send(std::move(request))) return true;
  app.library_worker.reset();
  return false;
}

}  // namespace

void ensure_library_worker(App& app) {
  if (app.library_worker) return;
  const auto db_path = tavro_core::library::default_db_path();
  if (!db_path) return;
  if (!start_library_worker(app, *db_path)) return;
  send_library(app, library::SetRoots{app.prefs.roots});
}

void rescan_music_folders(App& app) {
  ensure_library_worker(app);
  if (!send_library(app, library::SetRoots{app.prefs.roots})) return;
  if (!app.library_pane.scan_progress) app.library_pane.scan_progress = ScanCounts{};
}

void set_library_rescan(App& app, std::optional<std::chrono::seconds> every) {
  send_library(app, library::SetRescan{every});
}

void sync_servers_now(App& app, std::vector<tavro_core::remote::ServerEntry> servers) {
  send_library(app, library::SetServers{std::move(servers)});
}

}  // namespace tavro::gui
