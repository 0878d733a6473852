#pragma once
// "tavro-fetch": the window's day-to-day traffic with the servers it mirrors,
// one thing at a time. A pass first handles every waiting command, then
// makes one song download that is due, else one outbox pass when flagged,
// else fetches one queued cover; with nothing to do it sleeps until a
// command comes or a postponed download is due (no polling).
//
// Threads: FetchState belongs to the fetch thread alone. The window reaches
// it only through the command channel and SharedFetchNeeds, whose lock the
// thread holds only to copy or search a list, never across a server call.

#include "base/channel.h"
#include "gui/runtime/sender.h"
#include "gui/workers/commands.h"
#include "gui/workers/fetch_link.h"
#include "gui/workers/frame.h"
#include "library/db/db.h"
#include "library/db/error.h"
#include "remote/client.h"
#include "remote/error.h"
#include "remote/server_entry.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::library {
struct ServerSong;
}

namespace tavro::gui::workers {

using FetchClock = std::chrono::steady_clock;
// Where the thread's one-line complaints go: standard error unless a test
// records them.
using FetchReport = std::function<void(const std::string& line)>;

// A mirror track resolved to its place in the song cache.
struct CachedSong {
  std::string server;
  std::string song_id;
  std::uint64_t size = 0;  // as the mirror recorded it; 0 when unknown
  std::filesystem::path folder;  // the server's cache folder
  std::filesystem::path file;    // the song's file in it
};

struct FetchState {
  std::vector<tavro_core::remote::ServerEntry> servers;
  std::vector<std::filesystem::path> roots;  // the music folders
  std::deque<std::filesystem::path> covers;  // never two equal paths
  tavro_core::library::LibraryDb db;
  std::map<std::string, tavro_core::remote::RemoteClient, std::less<>> clients;  // made on first use
  // Paths whose download failed, not tried again while they stay wanted.
  std::set<std::filesystem::path> failed;
  // Paths a busy server postponed, with the instant they are due again.
  std::map<std::filesystem::path, FetchClock::time_point> backoff;
  std::shared_ptr<SharedFetchNeeds> needs;
  std::uint64_t cache_limit = 0;  // bytes, per server cache folder
  GuiSender gui;
  bool outbox_due = true;
  FetchReport report;
};

// What the thread starts with.
struct FetchInputs {
  std::filesystem::path db_path;
  std::vector<tavro_core::remote::ServerEntry> servers;
  std::vector<std::filesystem::path> roots;
  std::shared_ptr<SharedFetchNeeds> needs;
  GuiSender gui;
  std::uint32_t cache_gb = 0;  // the server_cache_gb setting
  FetchReport report;          // none: standard error
};

// One line to the state's report, else standard error.
void report_line(const FetchState& state, const std::string& line);

// max(gigabytes, 1) × 2^30.
std::uint64_t cache_limit_of(std::uint32_t gigabytes);

// The state as the thread starts with it, or the database's error text.
std::expected<FetchState, std::string> make_fetch_state(FetchInputs inputs);
// The thread body: opens the database (on failure prints "tavro: fetch
// thread: {}" and ends), reports the cache size, runs the loop.
void fetch_thread(tavro_core::base::Receiver<FetchCommand> commands, FetchInputs inputs);
// Returns when the channel is closed and nothing is left to do.
void fetch_loop(FetchState& state, tavro_core::base::Receiver<FetchCommand>& commands);
// Carries out one command; every failure is reported, none escapes.
void handle_fetch_command(FetchState& state, FetchCommand command);

// Starts "tavro-fetch" for the window; on success the window's link gets the
// sender. False when it could not start (the line is printed).
bool start_fetch_worker(const SpawnFn& spawn, WorkerSet& set, FetchLink& link, FetchInputs inputs);

std::string db_error_text(tavro_core::library::DbError error);
std::string remote_error_text(tavro_core::remote::RemoteError error);

// The server's client, kept until the next Servers command, or why not.
std::expected<tavro_core::remote::RemoteClient, std::string> client_for(FetchState& state, std::string_view server);
// The server song behind a window path: a mirror track at the path, else a
// server's mirror track with the local file's relative path; none when
// neither; the database error's text.
std::expected<std::optional<tavro_core::library::ServerSong>, std::string> server_song_of(
    FetchState& state, const std::filesystem::path& path);

// Downloads and the song cache (fetch_cache.cpp).
std::expected<CachedSong, std::string> resolve_cached_song(FetchState& state, const std::filesystem::path& path);
// The wanted paths, then the playing ones: what a trim never removes.
std::vector<std::filesystem::path> keep_paths(SharedFetchNeeds& needs);
// True when no wanted path equals `path` any more.
bool download_cancelled(SharedFetchNeeds& needs, const std::filesystem::path& path);
// Makes the one download that is due; false when none is.
bool download_step(FetchState& state);
// Fetches the first queued cover.
void cover_step(FetchState& state);
void report_cache_size(FetchState& state);
void queue_cover(FetchState& state, std::filesystem::path path);
void mark_played(FetchState& state, const std::filesystem::path& path);
void set_cache_limit(FetchState& state, std::uint32_t gigabytes);
void clear_cache(FetchState& state, const std::string& server);

// Outbox, sound, equaliser and radio (fetch_server.cpp).
void outbox_pass(FetchState& state);
void song_sound(FetchState& state, std::filesystem::path path);
void ask_eq(FetchState& state, std::filesystem::path path);
void report_eq_choice(FetchState& state, const fetch::ReportEqChoice& choice);
void forget_eq(FetchState& state);
void radio(FetchState& state, fetch::Radio request);

}  // namespace tavro::gui::workers
