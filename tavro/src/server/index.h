#pragma once
// "tavro-index": keeps the server's index in line with the music folders
// and the configuration. Once a round it looks at the live configuration:
// a replaced one brings users and libraries in line, and a changed list of
// libraries, the rescan interval or the first round scans every library.

#include "config/live.h"
#include "config/server_config.h"
#include "server/state.h"
#include "server/threads.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace tavro::server::index {

// The loop's clock, shortened by tests.
struct Timing {
  std::chrono::milliseconds round{1000};
  std::chrono::milliseconds minute{60000};  // the unit of rescan_minutes
};

// Whether the `libraries` entries differ in count, order, id, owner, shared
// flag or path (paths compared as `library::library_key` keys them, so a
// trailing or a doubled separator changes nothing).
bool libraries_changed(std::span<const tavro_core::config::LibraryConfig> before,
                       std::span<const tavro_core::config::LibraryConfig> after);

// Always before the first scan; then only when rescans are on and
// `rescan_minutes` have passed since the last scan ended.
bool scan_due(std::optional<std::chrono::steady_clock::time_point> last_scan, std::uint32_t rescan_minutes,
              std::chrono::steady_clock::time_point now, std::chrono::milliseconds minute);

// The body of "tavro-index"; returns when `stop` is raised, or at once when
// the database cannot be opened. `synced` is the configuration `serve` has
// already brought the database in line with.
void run_indexer(std::shared_ptr<tavro_core::config::LiveConfig> live, std::filesystem::path db_path,
                 std::shared_ptr<const tavro_core::config::ServerConfig> synced, ScanningFlag scanning,
                 StopFlag stop, Timing timing = {});

}  // namespace tavro::server::index
