#pragma once
// The batch steps that measure pending tracks and store the results: levels
// first (from tags when they carry a track gain, else decoded), then sound
// features. Each batch works through a short to-do list so the caller can
// pause, report and stop between batches.

#include "library/db.h"

#include <atomic>
#include <cstddef>
#include <functional>

namespace tavro_core::library {

struct BatchOutcome {
  std::size_t done = 0;  // tracks whose result was stored
  bool stopped = false;  // `keep_going` said no, or the stop flag ended a decode
};

// `stop` is watched while a file is decoded; `keep_going` is asked before
// each track. A database error ends the batch; tracks stored so far stay.
sql::Result<BatchOutcome> measure_loudness_batch(LibraryDb& db, std::size_t limit, const std::atomic<bool>& stop,
                                                 const std::function<bool()>& keep_going);
sql::Result<BatchOutcome> measure_features_batch(LibraryDb& db, std::size_t limit, const std::atomic<bool>& stop,
                                                 const std::function<bool()>& keep_going);

}  // namespace tavro_core::library
