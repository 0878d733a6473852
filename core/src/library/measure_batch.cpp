/*
 * Measures loudness and audio features of waiting tracks in batches and stores each result as it
 * is obtained. A batch reads up to `limit` tracks after the cursor, asks keep_going before each
 * one, and moves the cursor once that track's results are stored. An interrupted or failed batch
 * therefore resumes after the last finished track. The loudness batch stores features as well when
 * it has to decode, which leaves the features batch those tracks whose gain came from tags.
 */
#include "library/measure_batch.h"

#include "analysis/measure.h"
#include "features/record.h"
#include "library/measurements.h"
#include "loudness.h"
#include "tags.h"

namespace tavro_core::library {
namespace {

// No features gives no blob. The static_assert ties the encoder's size to the blob's, so a change
// to one of them stops the build instead of overrunning the copy.
std::optional<FeatureBlob> blob_of(const std::optional<features::Features>& f) {
  if (!f) return std::nullopt;
  FeatureBlob blob;
  const auto bytes = features::encode_blob(*f);
  static_assert(bytes.size() == FeatureBlob::SIZE);
  std::copy(bytes.begin(), bytes.end(), blob.bytes.begin());
  return blob;
}

using Read = sql::Result<std::vector<PendingTrack>> (*)(LibraryDb&, std::size_t, std::int64_t);

// The next tracks of the cursor's pass, or of a new pass when none is left.
sql::Result<std::vector<PendingTrack>> read_on(LibraryDb& db, std::size_t limit, BatchCursor& cursor, Read read) {
  auto pending = read(db, limit, cursor.after);
  // With the cursor at 40 and nothing waiting after it, the cursor goes back to 0 and the read is
  // repeated from the start. A cursor already at 0 has just seen everything, so a second read
  // would be wasted. A limit of 0 returns nothing whatever is waiting, and must not reset the
  // cursor.
  if (pending && pending->empty() && cursor.after != 0 && limit > 0) {
    cursor.after = 0;
    pending = read(db, limit, 0);
  }
  return pending;
}

}  // namespace

// Reads one track and measures nothing. The cursor may wrap to 0 here, but is not moved past the
// track found, so the next batch still gets it.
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
                                                 const std::function<bool()>& keep_going) {
  // Lives for this call alone, so no position carries over to the next one.
  BatchCursor from_start;
  return measure_loudness_batch(db, limit, stop, keep_going, from_start);
}

sql::Result<BatchOutcome> measure_features_batch(LibraryDb& db, std::size_t limit, const std::atomic<bool>& stop,
                                                 const std::function<bool()>& keep_going) {
  BatchCursor from_start;
  return measure_features_batch(db, limit, stop, keep_going, from_start);
}

sql::Result<BatchOutcome> measure_loudness_batch(LibraryDb& db, std::size_t limit, const std::atomic<bool>& stop,
                                                 const std::function<bool()>& keep_going, BatchCursor& cursor) {
  auto pending = read_on(db, limit, cursor, loudness_to_measure);
  if (!pending) return std::unexpected(pending.error());
  BatchOutcome out;
  for (const auto& track : *pending) {
    if (!keep_going()) {
      out.stopped = true;
      return out;
    }
    // A track gain in the tags costs a tag read, not a decode; its features
    // are measured later by the features batch.
    if (auto tags = tags::read_tags(track.path); tags && tags->track_gain_db) {
      if (auto s = store_loudness(db, track, Level{*tags->track_gain_db, tags->track_peak}, LoudnessSource::Tag); !s) {
        return std::unexpected(s.error());
      }
      ++out.done;
      cursor.after = track.id;
      continue;
    }
    auto measured = analysis::measure_file(track.path, stop, true);
    if (!measured) {
      // A stop says nothing about the file, so nothing is stored and the cursor stays before this
      // track.
      if (measured.error().kind == analysis::MeasureErrorKind::Stopped) {
        out.stopped = true;
        return out;
      }
      // Recorded, not retried until the file changes.
      if (auto s = store_loudness(db, track, std::nullopt, LoudnessSource::Failed); !s) return std::unexpected(s.error());
      // Both results are recorded as absent, since the one decode would have supplied both.
      if (auto s = store_features(db, track, std::nullopt); !s) return std::unexpected(s.error());
      ++out.done;
      cursor.after = track.id;
      continue;
    }
    // Stays empty when the file was decoded but gave no loudness value. The track is then stored
    // as Measured without a level, which keeps it distinct from Failed.
    std::optional<Level> level;
    if (measured->loudness && measured->loudness->lufs) {
      level = Level{loudness::level_gain_db(*measured->loudness->lufs), measured->loudness->peak};
    }
    if (auto s = store_loudness(db, track, level, LoudnessSource::Measured); !s) return std::unexpected(s.error());
    if (auto s = store_features(db, track, blob_of(measured->features)); !s) return std::unexpected(s.error());
    ++out.done;
    cursor.after = track.id;
  }
  return out;
}

sql::Result<BatchOutcome> measure_features_batch(LibraryDb& db, std::size_t limit, const std::atomic<bool>& stop,
                                                 const std::function<bool()>& keep_going, BatchCursor& cursor) {
  auto pending = read_on(db, limit, cursor, features_to_measure);
  if (!pending) return std::unexpected(pending.error());
  BatchOutcome out;
  for (const auto& track : *pending) {
    if (!keep_going()) {
      out.stopped = true;
      return out;
    }
    auto measured = analysis::measure_file(track.path, stop, false);
    // Tested before the blob is made, because every other error is stored below as "no features";
    // a stop must not be recorded that way.
    if (!measured && measured.error().kind == analysis::MeasureErrorKind::Stopped) {
      out.stopped = true;
      return out;
    }
    // A failed measurement and a successful one without features both end as an empty blob, and
    // both count as done.
    const auto blob = measured ? blob_of(measured->features) : std::nullopt;
    if (auto s = store_features(db, track, blob); !s) return std::unexpected(s.error());
    ++out.done;
    cursor.after = track.id;
  }
  return out;
}

}  // namespace tavro_core::library
