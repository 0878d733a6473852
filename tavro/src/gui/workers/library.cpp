#include "gui/workers/library.h"

#include "cache/song_cache.h"
#include "gui/messages/message.h"
#include "gui/workers/scan.h"
#include "gui/workers/watcher.h"
#include "library/db/db.h"
#include "library/db/error.h"
#include "library/db/rows.h"
#include "library/users/favorites.h"
#include "remote/client.h"
#include "remote/listing.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <utility>

namespace tavro::gui::workers {
namespace {

namespace fs = std::filesystem;
namespace library = tavro_core::library;
namespace request = tavro::gui::library;
namespace remote = tavro_core::remote;
namespace cache = tavro_core::cache;
namespace favorites = tavro_core::favorites;
using tavro_core::base::Receiver;
using tavro_core::base::RecvError;
using tavro_core::base::Sender;
using Clock = std::chrono::steady_clock;

void say(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

struct LibraryState {
  Sender<LibraryRequest> tx;  // kept for the watcher, so the channel never closes
  std::unique_ptr<FolderWatcher> watcher;
  fs::path data_folder;  // where the favourites backup goes
  std::vector<fs::path> roots;
  std::vector<remote::ServerEntry> servers;
  std::optional<std::chrono::seconds> rescan_every;
  std::optional<Clock::time_point> next_rescan;
  std::optional<Clock::time_point> settle_at;
  std::optional<Clock::time_point> look_for_roots;  // while the watcher awaits roots
  std::vector<fs::path> pending;  // changed roots since the last scan, each once
  library::LibraryDb db;
  std::shared_ptr<std::atomic<bool>> stop;
  GuiSender gui;
  bool servers_dirty = false;
  bool scan_needed = false;
  // Set by the first SetRoots: until the folders are known a scan would
  // take the empty list for "every folder removed" and drop their tracks.
  bool roots_known = false;
  // Set when local work run between a server's steps failed: the thread ends.
  bool ending = false;
  LibraryTimings timings;
  std::shared_ptr<std::atomic<std::uint64_t>> watcher_builds;
};

bool same_roots(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_folder);
}

bool among(const std::vector<fs::path>& folders, const fs::path& folder) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return same_folder(f, folder); });
}

void apply(LibraryState& s, LibraryRequest request) {
  const auto now = Clock::now();
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::SetRoots>) {
          s.scan_needed = true;
          const bool first = !std::exchange(s.roots_known, true);
          if (!first && same_roots(s.roots, r.roots)) return;
          s.roots = std::move(r.roots);
          s.watcher.reset();  // the old one stops before the new one starts
          s.watcher = build_watcher(s.roots, s.tx);
          s.look_for_roots.reset();
          if (s.watcher_builds) s.watcher_builds->fetch_add(1);
        } else if constexpr (std::is_same_v<T, request::SetRescan>) {
          // A zero interval would rescan without pause: it means none.
          s.rescan_every = r.every && r.every->count() > 0 ? r.every : std::nullopt;
          s.next_rescan = s.rescan_every ? std::optional(now + *s.rescan_every) : std::nullopt;
        } else if constexpr (std::is_same_v<T, request::FolderChanged>) {
          if (!among(s.roots, r.root)) return;  // a folder no longer among the roots
          if (!among(s.pending, r.root)) s.pending.push_back(std::move(r.root));
          s.settle_at = now + s.timings.settle;
        } else {
          static_assert(std::is_same_v<T, request::SetServers>);
          s.servers = std::move(r.servers);
          s.servers_dirty = true;
        }
      },
      request);
}

void write_backup(LibraryState& s) {
  if (auto written = favorites::write_backup(s.data_folder, s.db, library::UserId::LOCAL); !written) {
    say(fmt::format("tavro: {}", favorites::to_string(written.error())));
  }
}

// A vanished server's playlists and mirror library go together or not at all.
void remove_vanished_servers(LibraryState& s) {
  auto mirrors = s.db.mirrors();
  if (!mirrors) return;
  for (const auto& mirror : *mirrors) {
    const bool listed = std::any_of(s.servers.begin(), s.servers.end(),
                                    [&](const remote::ServerEntry& e) { return e.name == mirror.server; });
    if (listed) continue;
    auto txn = s.db.begin_write();
    library::sql::Status removed = txn ? library::sql::Status{} : std::unexpected(txn.error());
    if (removed) {
      if (auto forgot = s.db.forget_server(mirror.server); !forgot) removed = std::unexpected(forgot.error());
    }
    if (removed) removed = txn->commit();
    if (!removed) {
      say(fmt::format("tavro: removing server library {}: {}", mirror.server, library::to_string(removed.error())));
    }
  }
}

bool serve_local_work(LibraryState& s, Receiver<LibraryRequest>& rx);

std::expected<ServerSynced, std::string> mirror_server(LibraryState& s, const remote::ServerEntry& entry,
                                                       Receiver<LibraryRequest>& rx) {
  auto folder = cache::resolve_folder(entry.name, s.roots);
  if (!folder) return std::unexpected(cache::to_string(folder.error()));
  auto client = remote::RemoteClient::create(entry);
  if (!client) return std::unexpected(remote::to_string(client.error()));
  const std::int64_t since = library::now_secs() - 60;
  auto songs = client->list_songs();
  if (!songs) return std::unexpected(remote::to_string(songs.error()));
  auto stars = client->starred();
  if (!stars) return std::unexpected(remote::to_string(stars.error()));
  auto counts = s.db.replace_mirror(entry.name, folder->root(), *songs);
  if (!counts) return std::unexpected(library::to_string(counts.error()));
  if (auto merged = s.db.merge_server_userdata(entry.name, *songs, *stars, since); !merged) {
    return std::unexpected(library::to_string(merged.error()));
  }
  // A server's many playlists take long: a scan asked for meanwhile goes first.
  const auto between = [&] {
    if (!s.ending && !serve_local_work(s, rx)) s.ending = true;
  };
  if (auto playlists = client->playlists(between); !playlists) {
    say(fmt::format("tavro: playlists from {}: {}", entry.name, remote::to_string(playlists.error())));
  } else if (auto synced = s.db.sync_server_playlists(entry.name, *playlists); !synced) {
    say(fmt::format("tavro: playlists from {}: {}", entry.name, library::to_string(synced.error())));
  }
  return ServerSynced{songs->size(), *counts};
}

// False when the window is gone or the thread is stopping.
bool mirror_servers(LibraryState& s, Receiver<LibraryRequest>& rx) {
  remove_vanished_servers(s);
  auto report = std::make_shared<ServerSyncReport>();
  const auto servers = s.servers;
  bool any_success = false;
  for (const auto& entry : servers) {
    // Closing: each server can take a minute, and the window is going.
    if (s.stop->load() || !serve_local_work(s, rx) || s.ending) return false;
    auto result = mirror_server(s, entry, rx);
    if (s.ending) return false;
    any_success = any_success || result.has_value();
    report->outcomes.push_back({entry.name, std::move(result)});
  }
  if (any_success) write_backup(s);
  return s.gui.send(msg::ServersSynced{std::move(report)});
}

// False when the thread is to end: the window is gone, or the scan failed
// (its connection may be unusable; the window's next request starts a new
// thread).
bool scan(LibraryState& s, std::optional<std::vector<fs::path>> only, Clock::time_point now) {
  s.scan_needed = false;
  s.pending.clear();
  s.settle_at.reset();
  s.next_rescan = s.rescan_every ? std::optional(now + *s.rescan_every) : std::nullopt;
  auto answer = std::make_shared<LibraryAnswer>(background_scan(s.db, s.roots, only, *s.stop, s.gui));
  if (answer->outcome && answer->outcome->relinked > 0) write_backup(s);
  const bool failed = !answer->outcome;
  if (!s.gui.send(msg::LibraryResult{std::move(answer)})) return false;
  return !failed;
}

// A root that has appeared is scanned like a changed one.
void look_for_missing_roots(LibraryState& s, Clock::time_point now) {
  if (!s.watcher || !s.watcher->awaits_roots()) {
    s.look_for_roots.reset();
    return;
  }
  if (!s.look_for_roots) s.look_for_roots = now + s.timings.missing_roots;
  if (*s.look_for_roots > now) return;
  s.look_for_roots.reset();
  for (auto& root : s.watcher->watch_missing_roots()) apply(s, request::FolderChanged{std::move(root)});
  if (s.watcher->awaits_roots()) s.look_for_roots = now + s.timings.missing_roots;
}

// The scans that are due. False when the thread is to end.
bool local_work(LibraryState& s, Clock::time_point now) {
  if (!s.roots_known) {
    s.scan_needed = false;
    s.next_rescan = s.rescan_every ? std::optional(now + *s.rescan_every) : std::nullopt;
  } else if (s.scan_needed) {
    return scan(s, std::nullopt, now);
  } else if (s.settle_at && *s.settle_at <= now) {
    return scan(s, s.pending, now);
  }
  return true;
}

// Requests that came while a server is mirrored, and the scans they ask
// for: a scan waits for no server. False when the thread is to end.
bool serve_local_work(LibraryState& s, Receiver<LibraryRequest>& rx) {
  while (auto more = rx.try_recv()) apply(s, std::move(*more));
  if (s.stop->load()) return false;
  return local_work(s, Clock::now());
}

void run(LibraryState& s, Receiver<LibraryRequest>& rx) {
  for (;;) {
    if (s.stop->load()) return;
    look_for_missing_roots(s, Clock::now());
    std::optional<Clock::time_point> deadline = s.next_rescan;
    for (const auto& due : {s.settle_at, s.look_for_roots}) {
      if (due && (!deadline || *due < *deadline)) deadline = due;
    }
    RecvError why = RecvError::Empty;
    std::optional<LibraryRequest> request;
    if (deadline) {
      request = rx.recv_for(std::max(*deadline - Clock::now(), Clock::duration::zero()), &why);
    } else {
      request = rx.recv(&why);
    }
    if (request) {
      apply(s, std::move(*request));
      while (auto more = rx.try_recv()) apply(s, std::move(*more));
    } else if (why == RecvError::Disconnected) {
      return;
    }
    if (s.stop->load()) return;

    const auto now = Clock::now();
    if (s.next_rescan && *s.next_rescan <= now) {
      s.scan_needed = true;
      if (!s.servers.empty()) s.servers_dirty = true;
    }
    // Local scans first: mirroring a server can take minutes.
    if (!local_work(s, now)) return;
    if (s.servers_dirty) {
      s.servers_dirty = false;
      if (!mirror_servers(s, rx)) return;
    }
  }
}

struct Start {
  LibraryThreadInputs inputs;
  Receiver<LibraryRequest> rx;
  Sender<LibraryRequest> tx;
  std::shared_ptr<std::atomic<bool>> stop;
};

void thread_body(Start& start) {
  // Both ends leave with this frame, so a thread that ended refuses the
  // window's next request.
  Receiver<LibraryRequest> rx = std::move(start.rx);
  auto opened = library::open_db(start.inputs.db_path);
  if (!opened) {
    (void)start.inputs.gui.send(
        msg::LibraryResult{std::make_shared<const LibraryAnswer>(LibraryAnswer{std::unexpected(library::to_string(opened.error()))})});
    return;
  }
  LibraryState s{
      .tx = std::move(start.tx),
      .watcher = nullptr,
      .data_folder = favorites::backup_folder_for(start.inputs.db_path),
      .roots = {},
      .servers = {},
      .rescan_every = start.inputs.rescan_every,
      .next_rescan = std::nullopt,
      .settle_at = std::nullopt,
      .look_for_roots = std::nullopt,
      .pending = {},
      .db = std::move(opened->db),
      .stop = start.stop,
      .gui = start.inputs.gui,
      .timings = start.inputs.timings,
      .watcher_builds = start.inputs.watcher_builds,
  };
  if (s.rescan_every && s.rescan_every->count() <= 0) s.rescan_every.reset();
  if (s.rescan_every) s.next_rescan = Clock::now() + *s.rescan_every;
  run(s, rx);
}

}  // namespace

LibraryLink::LibraryLink(Sender<LibraryRequest> sender, std::shared_ptr<std::atomic<bool>> stop,
                         std::optional<tavro_core::persist::WorkerThread> thread)
    : sender(std::move(sender)), stop(std::move(stop)), thread(std::move(thread)) {}

LibraryLink::LibraryLink(LibraryLink&& other) noexcept
    : sender(std::move(other.sender)),
      stop(std::move(other.stop)),
      thread(std::exchange(other.thread, std::nullopt)) {}

LibraryLink& LibraryLink::operator=(LibraryLink&& other) noexcept {
  if (this != &other) {
    (void)close(tavro_core::persist::kWorkerJoinLimit);
    sender = std::move(other.sender);
    stop = std::move(other.stop);
    thread = std::exchange(other.thread, std::nullopt);
  }
  return *this;
}

LibraryLink::~LibraryLink() { (void)close(tavro_core::persist::kWorkerJoinLimit); }

void LibraryLink::request_stop() const {
  if (stop) stop->store(true);
  // Any request wakes it; an empty folder is among no roots.
  (void)sender.send(request::FolderChanged{});
}

bool LibraryLink::close(std::chrono::milliseconds limit) {
  request_stop();
  sender = Sender<LibraryRequest>();
  if (!thread) return true;
  const bool joined = thread->join_for(limit);
  thread.reset();
  return joined;
}

std::expected<LibraryLink, std::string> spawn_library_thread(LibraryThreadInputs inputs) {
  auto [tx, rx] = tavro_core::base::channel<LibraryRequest>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto start = std::make_shared<Start>(Start{std::move(inputs), std::move(rx), tx, stop});
  auto thread = tavro_core::persist::WorkerThread::start("tavro-library", [start] { thread_body(*start); });
  if (!thread) return std::unexpected(thread.error());
  return LibraryLink(std::move(tx), std::move(stop), std::move(*thread));
}

}  // namespace tavro::gui::workers
