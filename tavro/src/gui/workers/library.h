#pragma once
// The library thread "tavro-library": keeps library.db in step with the
// music folders (on request, on a timer, and once the folder watcher's
// reports have settled) and mirrors the configured servers into it. The
// window reaches it only through LibraryRequest and gets its results as
// ScanProgress, LibraryResult and ServersSynced messages.
//
// Threads: the thread owns its connection, its watcher and every piece of
// its state; the window shares only the request channel and the stop flag.

#include "base/channel.h"
#include "gui/runtime/sender.h"
#include "gui/workers/commands.h"
#include "library/mirror/mirror.h"
#include "library/scan/scan.h"
#include "settings/worker_handle.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::gui {

// The progress of a running scan, as ScanProgress carries it.
struct ScanReport {
  std::uint64_t folder = 0;   // index of the music folder being scanned, from 0
  std::uint64_t folders = 0;  // music folders in this scan
  std::uint64_t done = 0;     // files of this folder read so far
  std::uint64_t total = 0;    // files of this folder to read
  friend bool operator==(const ScanReport&, const ScanReport&) = default;
};

// The end of a scan, as LibraryResult carries it: the scan's counts, or the
// text of the database failure that ended it. The places left as they were
// (missing roots, unreadable folders) are the report's `unreadable`, empty
// roots whose rows were kept its `empty`; `relinked` counts the stars
// followed to a new place.
struct LibraryAnswer {
  std::expected<tavro_core::library::scan::ScanReport, std::string> outcome;
};

// One server's mirroring: the songs it listed and what the replacement of
// its mirror library did.
struct ServerSynced {
  std::uint64_t songs = 0;
  tavro_core::library::MirrorCounts counts;
  friend bool operator==(const ServerSynced&, const ServerSynced&) = default;
};

struct ServerSyncOutcome {
  std::string server;
  std::expected<ServerSynced, std::string> result;
};

// One outcome per configured server, in list order.
struct ServerSyncReport {
  std::vector<ServerSyncOutcome> outcomes;
};

namespace workers {

// How long the thread waits; tests shorten them.
struct LibraryTimings {
  // Quiet time after the last change report before the changed folders are scanned.
  std::chrono::milliseconds settle{3000};
  // How often music folders that are not there (a drive not mounted) are
  // looked for, while there are any.
  std::chrono::milliseconds missing_roots{10000};
};

struct LibraryThreadInputs {
  std::filesystem::path db_path;
  std::optional<std::chrono::seconds> rescan_every;  // none: no timed rescans
  GuiSender gui;
  LibraryTimings timings{};
  // Tests count how often the watcher was built.
  std::shared_ptr<std::atomic<std::uint64_t>> watcher_builds;
};

// The window's end of the thread. Dropping it stops the thread and waits
// for it within the workers' join limit, so a forgotten close never hangs.
struct LibraryLink {
  tavro_core::base::Sender<LibraryRequest> sender;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<tavro_core::persist::WorkerThread> thread;

  LibraryLink(tavro_core::base::Sender<LibraryRequest> sender, std::shared_ptr<std::atomic<bool>> stop,
              std::optional<tavro_core::persist::WorkerThread> thread);
  // A moved-from link holds nothing (a moved-from optional would still
  // claim a thread).
  LibraryLink(LibraryLink&& other) noexcept;
  LibraryLink& operator=(LibraryLink&& other) noexcept;
  ~LibraryLink();

  // Sets the stop flag and wakes the thread, which ends at once (a scan in
  // progress ends at its next step).
  void request_stop() const;
  // request_stop, then waits at most `limit`; false when the thread was let go.
  bool close(std::chrono::milliseconds limit);
};

// Starts "tavro-library". The error is the system's text for a thread that
// could not be started; the caller prints "tavro: cannot start library thread: {}".
std::expected<LibraryLink, std::string> spawn_library_thread(LibraryThreadInputs inputs);

}  // namespace workers
}  // namespace tavro::gui
