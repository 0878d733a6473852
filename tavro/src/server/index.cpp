/*
 * Runs the server's indexing loop on one database connection. A round first compares the live
 * configuration with the one last seen and, when it was replaced, syncs accounts and libraries;
 * the scan check follows, so a scan works from the fresh list. Scan failures are logged and the
 * loop goes on. The scanning flag is up for the length of a scan so that other threads can hold
 * back, and the stop flag is polled between libraries and between rounds.
 */
#include "server/index.h"

#include "base/log.h"
#include "library/db/libraries.h"
#include "library/scan/scan.h"

#include <fmt/core.h>

#include <thread>
#include <vector>

namespace tavro::server::index {
namespace {

namespace log = tavro_core::log;
namespace library = tavro_core::library;
namespace config = tavro_core::config;
using std::chrono::steady_clock;

constexpr std::string_view kTarget = "tavro::server::index";

// Every library in order, through one report; the first database failure
// ends the scan.
std::optional<library::DbError> scan_all(library::LibraryDb& db, std::span<const library::ServerLibrary> libraries,
                                         const std::atomic<bool>& stop, library::scan::ScanReport& report) {
  for (const auto& lib : libraries) {
    if (stop.load()) break;
    auto status = library::scan::scan_library(db, lib.id, lib.root, stop, report, {},
                                              library::scan::FolderLinks::InsideRoot);
    if (!status) return status.error();
  }
  // Runs once after the loop, even when stop cut it short, but not after a database failure.
  auto relinked = db.relink_moved_favorites();
  if (!relinked) return relinked.error();
  report.relinked = *relinked;
  return std::nullopt;
}

// `removed` counts the tracks that went with libraries dropped from the
// config since the last scan.
void run_scan(library::LibraryDb& db, std::span<const library::ServerLibrary> libraries, std::atomic<bool>& scanning,
              const std::atomic<bool>& stop, std::uint64_t removed) {
  scanning.store(true);
  const auto started = steady_clock::now();
  library::scan::ScanReport report;
  report.removed = removed;
  const auto failed = scan_all(db, libraries, stop, report);
  report.elapsed = steady_clock::now() - started;
  // A stop raised after the last library has finished still counts as stopped here, and the
  // summary is skipped.
  const bool stopped = stop.load();
  scanning.store(false);

  if (failed) {
    log::error(kTarget, "index: scan failed: {}", library::to_string(*failed));
    return;
  }
  if (stopped) {
    log::info(kTarget, "index: scan stopped (finished work is kept)");
    return;
  }
  log::info(kTarget, "index: scan done in {:.1f} s: {} added, {} updated, {} removed, {} unchanged",
            std::chrono::duration<double>(report.elapsed).count(), report.added, report.updated, report.removed,
            report.unchanged);
  for (const auto& place : report.unreadable) {
    log::warn(kTarget, "index: could not read {} (left as it was in the index)", place.string());
  }
  for (const auto& empty : report.empty) {
    log::warn(kTarget, "index: {} is empty; its {} tracks were kept", empty.root.string(), empty.kept);
  }
}

}  // namespace

bool libraries_changed(std::span<const config::LibraryConfig> before, std::span<const config::LibraryConfig> after) {
  // Equal sizes let one index walk both lists. Entries are matched by position, so swapping two
  // libraries counts as a change.
  if (before.size() != after.size()) return true;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const auto& a = before[i];
    const auto& b = after[i];
    if (a.id != b.id || a.owner != b.owner || a.shared != b.shared) return true;
    // Compared as the sync keys them, so a re-spelling is no change.
    if (library::library_key(a.path) != library::library_key(b.path)) return true;
  }
  return false;
}

bool scan_due(std::optional<steady_clock::time_point> last_scan, std::uint32_t rescan_minutes,
              steady_clock::time_point now, std::chrono::milliseconds minute) {
  // The missing time is checked before the zero interval, so a first scan is due even with rescans
  // off. With 30 minutes and a minute of 60000 ms, the next is due once 1800000 ms have passed,
  // that exact moment included.
  if (!last_scan) return true;
  if (rescan_minutes == 0) return false;
  return now - *last_scan >= minute * rescan_minutes;
}

void run_indexer(std::shared_ptr<config::LiveConfig> live, std::filesystem::path db_path,
                 std::shared_ptr<const config::ServerConfig> synced, ScanningFlag scanning, StopFlag stop,
                 Timing timing) {
  auto opened = open_existing_db(db_path);
  if (!opened) {
    log::error(kTarget, "index: {}: {}; no scanning", db_path.string(), library::to_string(opened.error()));
    return;
  }
  library::LibraryDb& db = *opened;
  auto listed = library::server_libraries(db, *synced);
  std::vector<library::ServerLibrary> libraries = listed ? std::move(*listed) : std::vector<library::ServerLibrary>{};
  std::shared_ptr<const config::ServerConfig> last_seen = std::move(synced);
  std::optional<steady_clock::time_point> last_scan;
  std::uint64_t removed_with_libraries = 0;

  while (!stop->load()) {
    const auto current = live->current();
    // Compares pointers, not contents: an equal configuration in a new object still syncs. Holding
    // last_seen keeps the old object alive, so a new one cannot reuse its address and pass for it.
    if (current != last_seen) {
      std::uint64_t removed = 0;  // counted only once committed
      auto fresh = library::sync_server_accounts(db, *current, &removed);
      if (!fresh) {
        // Tried again only after the next reload.
        log::error(kTarget, "index: syncing the config: {}", library::to_string(fresh.error()));
      } else {
        if (libraries_changed(last_seen->libraries, current->libraries)) {
          log::info(kTarget, "index: libraries changed in the config; scanning");
          // Makes scan_due true in this same round, whatever the interval.
          last_scan.reset();
        }
        libraries = std::move(*fresh);
        // Added up because no scan follows when the new list is empty: 40 tracks gone with the
        // last library are carried over to the first scan after one is configured again.
        removed_with_libraries += removed;
      }
      last_seen = current;
    }
    if (scan_due(last_scan, current->server.rescan_minutes, steady_clock::now(), timing.minute)) {
      if (!libraries.empty()) {
        run_scan(db, libraries, *scanning, *stop, removed_with_libraries);
        removed_with_libraries = 0;
      }
      // Set after the scan, so the interval runs from its end. A failed scan or an empty list sets
      // it too; otherwise the first scan would stay due every round.
      last_scan = steady_clock::now();
      // The scan read the whole index; until the next one the map of it is not needed.
      library::release_idle_memory(db);
    }
    std::this_thread::sleep_for(timing.round);
  }
}

}  // namespace tavro::server::index
