#include "analysis/measure_batch.h"

#include "analysis/loudness.h"
#include "analysis/measure.h"
#include "features/record.h"
#include "library/db/measurements.h"
#include "tags/tags.h"

namespace tavro_core::library {
namespace {

std::optional<FeatureBlob> blob_of(const std::optional<features::Features>& f) {
  if (!f) return std::nullopt;
  FeatureBlob blob;
  const auto bytes = features::encode_blob(*f);
  static_assert(bytes.size() == FeatureBlob::SIZE);
  std::copy(bytes.begin(), bytes.end(), blob.bytes.begin());
  return blob;
}

// What a batch measured of one track, stored with the rest of its batch.
struct Measured {
  PendingTrack track;
  std::optional<LoudnessSource> source;  // none: features only
  std::optional<Level> level;
  bool with_features = false;
  std::optional<FeatureBlob> features;
};
using Results = std::vector<Measured>;

// One write for the whole batch: a commit a track (two for a decoded one)
// kept the other connections' writes waiting on the lock and their reads
// re-reading the log, all through a pass over files that fail at once. An
// error stores none of them; they stay pending.
sql::Status store(LibraryDb& db, const Results& results, BatchCursor& cursor) {
  if (results.empty()) return {};
  auto txn = db.begin_write();
  if (!txn) return std::unexpected(txn.error());
  for (const auto& m : results) {
    if (m.source) {
      if (auto s = store_loudness(db, m.track, m.level, *m.source); !s) return s;
    }
    if (m.with_features) {
      if (auto s = store_features(db, m.track, m.features); !s) return s;
    }
  }
  if (auto s = txn->commit(); !s) return s;
  cursor.after = results.back().track.id;
  return {};
}

using Read = sql::Result<std::vector<PendingTrack>> (*)(LibraryDb&, std::size_t, std::int64_t);

// The next tracks of the cursor's pass, or of a new pass when none is left.
sql::Result<std::vector<PendingTrack>> read_on(LibraryDb& db, std::size_t limit, BatchCursor& cursor, Read read) {
  auto pending = read(db, limit, cursor.after);
  if (pending && pending->empty() && cursor.after != 0 && limit > 0) {
    cursor.after = 0;
    pending = read(db, limit, 0);
  }
  return pending;
}

}  // namespace

sql::Result<bool> loudness_waiting(LibraryDb& db, BatchCursor& cursor) {
  auto pending = read_on(db, 1, cursor, loudness_to_measure);
  if (!pending) return std::unexpected(pending.error());
  return !pending->empty();
}

sql::Result<bool> features_waiting(LibraryDb& db, BatchCursor& cursor) {
  auto pending = read_on(db, 1, cursor, features_to_measure);
  if (!pending) return std::unexpected(pending.error());
  return !pending->empty();
}

sql::Result<BatchOutcome> measure_loudness_batch(LibraryDb& db, std::size_t limit, const std::atomic<bool>& stop,
                                                 const std::function<bool()>& keep_going, BatchCursor& cursor) {
  auto pending = read_on(db, limit, cursor, loudness_to_measure);
  if (!pending) return std::unexpected(pending.error());
  Results results;
  BatchOutcome out;
  for (const auto& track : *pending) {
    if (!keep_going()) {
      out.stopped = true;
      break;
    }
    // A track gain in the tags costs a tag read, not a decode; its features
    // are measured later by the features batch.
    if (auto tags = tags::read_tags(track.path); tags && tags->track_gain_db) {
      results.push_back({track, LoudnessSource::Tag, Level{*tags->track_gain_db, tags->track_peak}, false, {}});
      continue;
    }
    auto measured = analysis::measure_file(track.path, stop, true);
    if (!measured) {
      if (measured.error().kind == analysis::MeasureErrorKind::Stopped) {
        out.stopped = true;
        break;
      }
      // Recorded, not retried until the file changes.
      results.push_back({track, LoudnessSource::Failed, std::nullopt, true, std::nullopt});
      continue;
    }
    std::optional<Level> level;
    if (measured->loudness && measured->loudness->lufs) {
      level = Level{loudness::level_gain_db(*measured->loudness->lufs), measured->loudness->peak};
    }
    results.push_back({track, LoudnessSource::Measured, level, true, blob_of(measured->features)});
  }
  if (auto s = store(db, results, cursor); !s) return std::unexpected(s.error());
  out.done = results.size();
  return out;
}

sql::Result<BatchOutcome> measure_features_batch(LibraryDb& db, std::size_t limit, const std::atomic<bool>& stop,
                                                 const std::function<bool()>& keep_going, BatchCursor& cursor) {
  auto pending = read_on(db, limit, cursor, features_to_measure);
  if (!pending) return std::unexpected(pending.error());
  Results results;
  BatchOutcome out;
  for (const auto& track : *pending) {
    if (!keep_going()) {
      out.stopped = true;
      break;
    }
    auto measured = analysis::measure_file(track.path, stop, false);
    if (!measured && measured.error().kind == analysis::MeasureErrorKind::Stopped) {
      out.stopped = true;
      break;
    }
    results.push_back({track, std::nullopt, std::nullopt, true, measured ? blob_of(measured->features) : std::nullopt});
  }
  if (auto s = store(db, results, cursor); !s) return std::unexpected(s.error());
  out.done = results.size();
  return out;
}

}  // namespace tavro_core::library
