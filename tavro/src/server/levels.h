#pragma once
// "tavro-levels": measures every playable local track in the background,
// loudness first and sound features once no track needs loudness, in small
// batches that give way to the indexer's scans and to the stop flag.

#include "server/state.h"
#include "server/threads.h"

#include <chrono>
#include <filesystem>
#include <functional>

namespace tavro::server::levels {

// The loop's clock, shortened by tests.
struct Timing {
  std::chrono::milliseconds step{500};             // waits sleep in steps of this, watching the stop flag
  std::chrono::milliseconds while_scanning{5000};  // the indexer scans
  std::chrono::milliseconds after_failure{60000};
  std::chrono::milliseconds when_idle{60000};
  std::chrono::milliseconds progress_every{300000};
};

// Tracks per batch.
inline constexpr std::size_t kBatch = 20;

// True while neither the stop flag nor the scanning flag is raised.
std::function<bool()> keep_going(StopFlag stop, ScanningFlag scanning);

// The body of "tavro-levels"; returns when `stop` is raised, or at once when
// the database cannot be opened.
void levels_thread(std::filesystem::path db_path, ScanningFlag scanning, StopFlag stop, Timing timing = {});

}  // namespace tavro::server::levels
