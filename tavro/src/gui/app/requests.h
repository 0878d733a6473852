#pragma once
// Sending to the window's workers, and the small helpers that decide when a
// request is due. A command for a worker that is absent is dropped; a send
// that fails (the worker has ended) drops the command and the sender, so the
// worker counts as absent from then on. Nothing is logged or retried.
//
// Threads: the window thread only.

#include "base/channel.h"
#include "gui/workers/commands.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace tavro_core::remote {
struct ServerEntry;
}

namespace tavro::gui {

struct App;

// True when the command went onto the channel.
template <typename T>
bool send_to_worker(std::optional<tavro_core::base::Sender<T>>& sender, T command) {
  if (!sender) return false;
  if (sender->send(std::move(command))) {
    sender.reset();
    return false;
  }
  return true;
}

bool send_fetch_command(App& app, FetchCommand command);
bool send_lyrics_command(App& app, LyricsCommand command);
bool send_info_command(App& app, InfoRequest command);
bool send_meta_command(App& app, MetaRequest command);

// Asks the server's sound profile of a song once (again with `retry` when
// the last answer was that there is none).
void request_sound_profile(App& app, const std::filesystem::path& path, bool retry);
// Asks tavro-lyrics for the playing song's lyrics when the panel is shown
// and does not hold them yet.
void request_lyrics(App& app);
// Asks tavro-info about the playing song when the information pane or card
// is shown.
void request_song_info(App& app);
// Sends the queued plays, stars and playlist changes when a server is set.
void flush_outbox(App& app);
// Asks tavro-meta once for the tags of each entry not asked yet, of both
// queues.
void request_queue_tags(App& app);
// The same for the entries from this index of the queue on (those just
// appended).
void request_tags_from(App& app, std::size_t first);
// Hands the server list (and the music folders) to the workers that use it.
void notify_workers_of_servers(App& app);

// The library worker. Starting sends nothing; the callers send the first
// requests. False when it could not start (the line is printed).
bool start_library_worker(App& app, const std::filesystem::path& db_path);
// Starts tavro-library with a first scan when none runs.
void ensure_library_worker(App& app);
// Ensures the worker, then asks for a scan of the music folders.
void rescan_music_folders(App& app);
void set_library_rescan(App& app, std::optional<std::chrono::seconds> every);
void sync_servers_now(App& app, std::vector<tavro_core::remote::ServerEntry> servers);

// The library thread's rescan period: minutes × 60 s, none for 0.
std::optional<std::chrono::seconds> rescan_period(std::uint32_t minutes);

}  // namespace tavro::gui
