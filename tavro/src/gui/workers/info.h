#pragma once
// "tavro-info": what is known about the playing song and its artist, one
// lookup at a time. A song of a connected server is asked of that server,
// again every 4 s while the server says it is still looking; any other song
// goes through the lookups cache and, when allowed, the web services.
//
// Threads: the loop runs on its own thread; it alone uses its database
// connection, its server clients and its lookup client, and shares only its
// request channel and the window's sender.

#include "base/channel.h"
#include "gui/runtime/sender.h"
#include "gui/workers/commands.h"
#include "gui/workers/frame.h"
#include "gui/workers/server_songs.h"
#include "info/info_facts.h"  // with the records of info.h (a name this file shares)
#include "lookup/client.h"
#include "remote/server_entry.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro_core::library {
class LibraryDb;
}
namespace tavro_core::lookup {
class LookupClient;
struct SongQuery;
}
namespace tavro_core::remote {
class RemoteClient;
}

namespace tavro::gui {

// One answer of the info thread, for one path.
struct InfoAnswer {
  tavro_core::info::Info info;
  // The server's problem text, or the failure of a recent web lookup.
  std::optional<std::string> note;
  bool pending = false;  // the server is still looking the song up
};

namespace workers {

using InfoClock = std::function<std::chrono::steady_clock::time_point()>;

// What a server says about a song: its answer, or the failure's text. None
// when the path is no song of a connected server.
using ServerInfo = std::expected<InfoAnswer, std::string>;
using ServerInfoStep = std::function<std::optional<ServerInfo>(const std::filesystem::path&)>;

struct InfoRetry {
  std::filesystem::path path;
  bool online = false;
  std::uint32_t attempts_left = 0;
  std::chrono::steady_clock::time_point deadline;
};

inline constexpr std::chrono::seconds kInfoRetryEvery{4};
inline constexpr std::uint32_t kInfoRetries = 15;

// The thread's state and its rules, apart from the waiting, so that tests
// drive it on a clock of their own.
class InfoWorker {
 public:
  // `lookups` may be none (a test without web services): then every lookup
  // reads the cache only.
  InfoWorker(tavro_core::library::LibraryDb& db, std::vector<tavro_core::remote::ServerEntry> servers,
             tavro_core::lookup::LookupClient* lookups, GuiSender gui, InfoClock clock);
  ~InfoWorker();
  InfoWorker(const InfoWorker&) = delete;
  InfoWorker& operator=(const InfoWorker&) = delete;

  // Lookup drops any pending retry and starts afresh; SetServers keeps it.
  void handle(InfoRequest request);
  // Runs the pending retry when its deadline has passed on the clock.
  void run_due();
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  const std::optional<InfoRetry>& retry() const { return retry_; }

  // One lookup, its answer sent to the window; a retry when the server is
  // still looking and attempts are left.
  std::optional<InfoRetry> work(const std::filesystem::path& path, bool online, std::uint32_t attempts_left);

  // Replaces how server songs are asked (tests stand in for the server).
  void set_server_step(ServerInfoStep step) { server_step_ = std::move(step); }
  std::size_t cached_clients() const { return servers_.cached_clients(); }

 private:
  std::optional<ServerInfo> ask_server(const std::filesystem::path& path);
  std::optional<tavro_core::lookup::SongQuery> song_query(const std::filesystem::path& path);

  tavro_core::library::LibraryDb& db_;
  ServerSongs servers_;  // and their clients, built on first need
  tavro_core::lookup::LookupClient* lookups_;
  GuiSender gui_;
  InfoClock clock_;
  ServerInfoStep server_step_;  // none: the servers of servers_
  std::optional<InfoRetry> retry_;
};

// Serves requests until the channel closes. The wait for a retry is a wait
// on the channel up to the deadline; every wake (a request, or the time
// passing) runs the retry once the clock says it is due. info::Retry wakes
// the loop and does nothing else.
void serve_info(tavro_core::base::Receiver<InfoRequest>& requests, InfoWorker& worker, const InfoClock& clock);

// The thread body: opens `db_path` (a failure is written to standard error
// and ends the thread), builds the web lookup client for `services` and serves.
void info_thread(tavro_core::base::Receiver<InfoRequest>& requests, const std::filesystem::path& db_path,
                 std::vector<tavro_core::remote::ServerEntry> servers, GuiSender gui,
                 const tavro_core::lookup::LookupServices& services);

// Starts "tavro-info" through `spawn` into `set`; the sender, or none when
// it could not start (the line is printed).
std::optional<tavro_core::base::Sender<InfoRequest>> start_info_thread(
    const SpawnFn& spawn, WorkerSet& set, std::filesystem::path db_path,
    std::vector<tavro_core::remote::ServerEntry> servers, GuiSender gui,
    tavro_core::lookup::LookupServices services = {});

}  // namespace workers
}  // namespace tavro::gui
