/*
 * Brings the local library rows in line with the roots, scans the chosen libraries in turn into
 * one shared report, then relinks moved favorites. A database error at any of these steps returns
 * its text instead of the report. A stop is not an error: the report is still completed and
 * returned.
 */
#include "gui/workers/scan.h"

#include "gui/messages/message.h"
#include "library/db/error.h"
#include "library/db/libraries.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace tavro::gui::workers {

namespace fs = std::filesystem;
namespace library = tavro_core::library;

bool same_folder(const fs::path& a, const fs::path& b) { return library::library_key(a) == library::library_key(b); }

LibraryAnswer background_scan(library::LibraryDb& db, const std::vector<fs::path>& roots,
                              const std::optional<std::vector<fs::path>>& only, const std::atomic<bool>& stop,
                              const GuiSender& gui) {
  library::scan::ScanReport report;
  // Tracks of folders no longer among the roots go with their rows, and count.
  std::uint64_t dropped = 0;
  // The sync gets all roots even when `only` is set: given just the named folders, it would drop
  // the rows of the others.
  auto libraries = library::sync_local_libraries(db, library::UserId::LOCAL, roots, &dropped);
  if (!libraries) return {std::unexpected(library::to_string(libraries.error()))};
  report.removed = dropped;
  if (only) {
    std::erase_if(*libraries, [&](const library::Library& lib) {
      return std::none_of(only->begin(), only->end(), [&](const fs::path& f) { return same_folder(f, lib.root); });
    });
  }

  const auto started = std::chrono::steady_clock::now();
  // Counted after the filter, so the progress messages number only the folders scanned in this
  // run, with `i` starting at 0.
  const std::uint64_t folders = libraries->size();
  for (std::uint64_t i = 0; i < folders; ++i) {
    // Leaves the loop instead of returning, so favorites are still relinked for what was scanned.
    if (stop.load()) break;
    const auto& lib = (*libraries)[i];
    const auto on_progress = [&](std::uint64_t done, std::uint64_t total) {
      (void)gui.send(msg::ScanProgress{std::make_shared<const ScanReport>(ScanReport{i, folders, done, total})});
    };
    if (auto s = library::scan::scan_library(db, lib.id, lib.root, stop, report, on_progress); !s) {
      return {std::unexpected(library::to_string(s.error()))};
    }
  }
  auto followed = db.relink_moved_favorites();
  if (!followed) return {std::unexpected(library::to_string(followed.error()))};
  report.relinked = *followed;
  report.stopped = stop.load();
  const auto now = std::chrono::steady_clock::now();
  report.elapsed = now > started ? now - started : std::chrono::steady_clock::duration::zero();
  return {std::move(report)};
}

}  // namespace tavro::gui::workers
