#include "gui/workers/levels.h"

#include "analysis/measure_batch.h"
#include "gui/messages/message.h"
#include "library/db/db.h"
#include "library/db/error.h"
#include "library/db/measurements.h"

#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

namespace tavro::gui::workers {
namespace {

namespace library = tavro_core::library;
using Clock = std::chrono::steady_clock;

void report(const library::DbError& error) {
  std::fprintf(stderr, "tavro: volume levelling: %s\n", library::to_string(error).c_str());
}

class Publisher {
 public:
  explicit Publisher(const GuiSender& sender) : sender_(sender) {}

  // False when the window is gone.
  bool publish(library::LibraryDb& db) {
    last_ = Clock::now();
    auto stats = library::loudness_stats(db);
    const bool read = stats.has_value();
    // Unchanged statistics, or a second failure in a row: the window has
    // the table already.
    const bool same = read ? (read_last_ && published_ == *stats) : !read_last_;
    if (!same) {
      if (auto levels = library::loudness_by_path(db)) {
        const auto pending = library::loudness_pending_count(db);
        auto table = std::make_shared<const library::Levels>(std::move(*levels));
        if (!sender_.send(msg::LevelsProgress{std::move(table), pending ? *pending : 0})) return false;
      }
      if (read) published_ = *stats;
    }
    read_last_ = read;
    return true;
  }

  bool due(std::chrono::milliseconds every) const { return !last_ || Clock::now() - *last_ >= every; }

 private:
  const GuiSender& sender_;
  std::optional<Clock::time_point> last_;
  library::TableFingerprint published_;
  bool read_last_ = false;
};

// False when the stop flag ended the rest.
bool rest(const std::atomic<bool>& stop, const LevelsTiming& timing, LevelsRest* waker) {
  const auto until = Clock::now() + timing.idle;
  if (waker) {
    std::unique_lock lock(waker->mutex);
    return !waker->woken.wait_until(lock, until, [&stop] { return stop.load(); });
  }
  for (;;) {
    if (stop.load()) return false;
    const auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(timing.step, until - now));
  }
}

}  // namespace

void levels_thread(std::filesystem::path db_path, GuiSender sender, std::shared_ptr<std::atomic<bool>> stop,
                   LevelsTiming timing, std::shared_ptr<LevelsRest> waker) {
  auto opened = library::open_db(db_path);
  if (!opened) {
    report(opened.error());
    return;
  }
  library::LibraryDb& db = opened->db;
  // A first start's pass measures every track of the library, a batch at a
  // time: each reads a few pending rows and writes their marks once, and
  // the table's count reads every track. Through the file's map, the pages
  // passed over stayed resident until the pass ended (the whole table), and
  // the written ones filled the usual cache for as long as the window is
  // open; nothing reads them again soon. Refused, the connection keeps the
  // map and the usual cache: only memory.
  (void)db.exec("PRAGMA mmap_size = 0; PRAGMA cache_size = -512");
  Publisher publisher(sender);
  const auto go_on = [&stop] { return !stop->load(); };
  library::BatchCursor cursor;
  while (!stop->load()) {
    auto batch = library::measure_loudness_batch(db, kLevelsBatch, *stop, go_on, cursor);
    // A stop inside the batch ends here, without the table's read.
    if (stop->load()) return;
    bool idle = false;
    if (!batch) {
      report(batch.error());
      idle = true;
    } else if (batch->done == 0) {
      idle = true;
    }
    if (idle || publisher.due(timing.publish_every)) {
      if (!publisher.publish(db)) return;
    }
    if (idle) {
      // What the look for work mapped of the file is not needed for a while.
      library::release_idle_memory(db);
      if (!rest(*stop, timing, waker.get())) return;
    }
  }
}

std::expected<tavro_core::persist::WorkerThread, std::string> spawn_levels_thread(
    std::filesystem::path db_path, GuiSender sender, std::shared_ptr<std::atomic<bool>> stop) {
  // Rested in steps, the thread held the window's close for up to a step.
  auto waker = std::make_shared<LevelsRest>();
  auto thread = tavro_core::persist::WorkerThread::start(
      "tavro-levels", [db_path = std::move(db_path), sender = std::move(sender), stop = std::move(stop),
                       waker]() mutable { levels_thread(std::move(db_path), std::move(sender), std::move(stop), {}, waker); });
  if (thread) {
    thread->set_wake([waker] {
      std::lock_guard lock(waker->mutex);
      waker->woken.notify_all();
    });
  }
  return thread;
}

}  // namespace tavro::gui::workers
