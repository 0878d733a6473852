#pragma once
// "tavro-levels": measures the loudness of local tracks that have none (or a
// stale one) ten at a time, stores it in the library, and hands the window
// the whole table of measured levels with the count still waiting. While it
// measures, the window gets a table at most every 30 s (the first right after
// the first batch); with nothing to measure it looks again every 30 s and
// sends a table only when the loudness table changed.

#include "gui/runtime/sender.h"
#include "settings/worker_handle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace tavro::gui::workers {

// Tracks per batch: short transactions and frequent stop checks.
inline constexpr std::size_t kLevelsBatch = 10;

// The thread's clock, shortened by tests.
struct LevelsTiming {
  std::chrono::milliseconds idle{30000};           // rest after an empty or failed batch
  std::chrono::milliseconds step{500};             // the rest sleeps in steps of this, watching the stop flag
  std::chrono::milliseconds publish_every{30000};  // while measuring
};

// What wakes a resting "tavro-levels" when the window closes: notified,
// with `mutex` held, after the stop flag is set.
struct LevelsRest {
  std::mutex mutex;
  std::condition_variable woken;
};

// The body of "tavro-levels". Ends when `stop` is set, when a send to the
// window fails, or at once when the database cannot be opened. Without
// `rest` it rests in steps, watching the stop flag.
void levels_thread(std::filesystem::path db_path, GuiSender sender, std::shared_ptr<std::atomic<bool>> stop,
                   LevelsTiming timing = {}, std::shared_ptr<LevelsRest> rest = nullptr);

// Starts "tavro-levels"; the window keeps `stop` and sets it when it closes.
// The error is the system's text.
std::expected<tavro_core::persist::WorkerThread, std::string> spawn_levels_thread(
    std::filesystem::path db_path, GuiSender sender, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace tavro::gui::workers
