#pragma once
// The batch steps that measure pending tracks and store the results: levels
// first (from tags when they carry a track gain, else decoded), then sound
// features. Each batch works through a short to-do list so the caller can
// pause, report and stop between batches.

#include "library/db/db.h"

#include <atomic>
#include <cstddef>
#include <functional>

namespace tavro_core::library {

struct BatchOutcome {
  std::size_t done = 0;  // tracks whose result was stored
  bool stopped = false;  // `keep_going` said no, or the stop flag ended a decode
};

// Where a pass over the tracks has got to: each batch reads on after the
// last track it stored, so a pass reads the table once instead of from the
// first track every batch (quadratic when most batches are quick: files
// with a gain tag, files that cannot be read). When nothing is left after
// it the next read starts from the first track again, for tracks that
// changed behind it.
struct BatchCursor {
  std::int64_t after = 0;  // the last track id stored
};

// `stop` is watched while a file is decoded; `keep_going` is asked before
// each track. What the batch measured is stored in one write when it ends
// (stopped or not); a database error there stores none of it. None done
// means none is waiting anywhere in the table.
sql::Result<BatchOutcome> measure_loudness_batch(LibraryDb& db, std::size_t limit, const std::atomic<bool>& stop,
                                                 const std::function<bool()>& keep_going, BatchCursor& cursor);
sql::Result<BatchOutcome> measure_features_batch(LibraryDb& db, std::size_t limit, const std::atomic<bool>& stop,
                                                 const std::function<bool()>& keep_going, BatchCursor& cursor);

// Whether a track waits for its level or its features, read on from the
// cursor as the batches do.
sql::Result<bool> loudness_waiting(LibraryDb& db, BatchCursor& cursor);
sql::Result<bool> features_waiting(LibraryDb& db, BatchCursor& cursor);

}  // namespace tavro_core::library
