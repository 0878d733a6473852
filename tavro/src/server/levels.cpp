/*
 * Measures tracks in the background, at most one batch per pass of a single loop. A pass waits
 * while a scan is running, then looks for tracks that need loudness, then for tracks that need
 * sound features, and sleeps when neither look finds work. After a batch the loop starts again
 * from the top, so a scan or newly waiting loudness comes before further feature work. The cursors
 * are kept across passes and shared by a look and its batch, while the Job values serve the log
 * lines.
 */
#include "server/levels.h"

#include "analysis/measure_batch.h"
#include "base/log.h"
#include "library/db/measurements.h"

#include <malloc.h>

#include <optional>
#include <thread>

namespace tavro::server::levels {
namespace {

namespace log = tavro_core::log;
namespace library = tavro_core::library;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tavro::server::levels";

// Ends early once the stop flag is raised.
void wait(const StopFlag& stop, std::chrono::milliseconds total, std::chrono::milliseconds step) {
  // The deadline is fixed once and the last sleep is cut to fit: 1200 ms in steps of 500 sleeps
  // about 500, 500 and 200. A raised stop flag is noticed within about one step.
  const auto until = Clock::now() + total;
  while (!stop->load()) {
    const auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, until - now));
  }
}

// One run of work, which can span many batches and pauses. It lets the start and the finish be
// logged once per run instead of once per batch.
struct Job {
  std::optional<Clock::time_point> started;
  std::uint64_t done = 0;

  bool running() const { return started.has_value(); }
  // Needs a running job, since it reads started unchecked. The figure is wall time, pauses for
  // scans included: 1500 s gives 25.
  double minutes(Clock::time_point now) const { return std::chrono::duration<double>(now - *started).count() / 60.0; }
  void end() {
    started.reset();
    done = 0;
  }
};

// The counts go into log lines alone, so a failed one shows as 0 and does not hold up the
// measuring.
std::uint64_t count_or_zero(const library::sql::Result<std::uint64_t>& counted) {
  return counted ? *counted : 0;
}

}  // namespace

std::function<bool()> keep_going(StopFlag stop, ScanningFlag scanning) {
  return [stop = std::move(stop), scanning = std::move(scanning)] { return !stop->load() && !scanning->load(); };
}

void levels_thread(std::filesystem::path db_path, ScanningFlag scanning, StopFlag stop, Timing timing) {
  // Only the first open of `serve` may set a damaged file aside.
  auto opened = open_existing_db(db_path);
  if (!opened) {
    log::error(kTarget, "levels: {}: {}; no volume levelling", db_path.string(), library::to_string(opened.error()));
    return;
  }
  library::LibraryDb& db = *opened;
  const auto go_on = keep_going(stop, scanning);
  Job loudness;
  Job features;
  library::BatchCursor loudness_cursor;
  library::BatchCursor features_cursor;
  // Starts with the thread, so the first progress line comes no sooner than progress_every after
  // it. Idle time counts too: after a long quiet spell the first batch is reported at once.
  auto last_progress = Clock::now();
  // True when a progress line is due; the timer is one for both jobs.
  auto progress_due = [&] {
    const auto now = Clock::now();
    if (now - last_progress < timing.progress_every) return false;
    last_progress = now;
    return true;
  };

  while (!stop->load()) {
    if (scanning->load()) {
      wait(stop, timing.while_scanning, timing.step);
      continue;
    }

    auto todo = library::loudness_waiting(db, loudness_cursor);
    if (!todo) {
      log::error(kTarget, "levels: reading the index: {}", library::to_string(todo.error()));
      wait(stop, timing.after_failure, timing.step);
      continue;
    }
    if (*todo) {
      if (!loudness.running()) {
        loudness.started = Clock::now();
        log::info(kTarget, "levels: measuring loudness of {} tracks for volume levelling",
                  count_or_zero(library::loudness_pending_count(db)));
      }
      // go_on turns false for a scan as well as for stop, so a batch can end early; the next pass
      // then meets the scanning check and waits.
      auto batch = library::measure_loudness_batch(db, kBatch, *stop, go_on, loudness_cursor);
      if (!batch) {
        log::error(kTarget, "levels: saving: {}", library::to_string(batch.error()));
        wait(stop, timing.after_failure, timing.step);
        // The job stays open, so the retry carries on the same run and its count.
        continue;
      }
      loudness.done += batch->done;
      if (progress_due()) {
        log::info(kTarget, "levels: {} done, {} to go", loudness.done,
                  count_or_zero(library::loudness_pending_count(db)));
      }
      continue;
    }

    if (loudness.running()) {
      log::info(kTarget, "levels: all tracks done ({} in {:.0f} min)", loudness.done, loudness.minutes(Clock::now()));
      loudness.end();
    }
    auto wanted = library::features_waiting(db, features_cursor);
    if (wanted && *wanted) {
      if (!features.running()) {
        features.started = Clock::now();
        log::info(kTarget, "radio: analysing the sound of {} tracks",
                  count_or_zero(library::features_pending_count(db)));
      }
      auto batch = library::measure_features_batch(db, kBatch, *stop, go_on, features_cursor);
      if (!batch) {
        log::error(kTarget, "radio: saving: {}", library::to_string(batch.error()));
        wait(stop, timing.after_failure, timing.step);
        continue;
      }
      features.done += batch->done;
      if (progress_due()) {
        log::info(kTarget, "radio: {} analysed, {} to go", features.done,
                  count_or_zero(library::features_pending_count(db)));
      }
      continue;
    }
    // A failed read counts as nothing to do.
    if (features.running()) {
      log::info(kTarget, "radio: all tracks analysed ({} in {:.0f} min)", features.done,
                features.minutes(Clock::now()));
      features.end();
    }
    // The look for work read every track; what it mapped is not needed until the next look.
    library::release_idle_memory(db);
    // The allocator keeps what a pass freed for the next allocation (the
    // server's heap policy); idle, the thread gives it back.
    ::malloc_trim(0);
    // Nothing wakes this wait for new tracks; with the default, one can go unnoticed for about a
    // minute.
    wait(stop, timing.when_idle, timing.step);
  }
}

}  // namespace tavro::server::levels
