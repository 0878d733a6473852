#pragma once
// Measured loudness and sound features per track, shared by all users. Each
// row is stamped with the track's mtime_ns and size as the tracks table knew
// them when the file was measured; a stamp that no longer matches marks the
// row stale and the track pending again. Tracks of server mirrors and
// unplayable tracks are never pending.

#include "library/db/db.h"
#include "library/db/rows.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro_core::library {

// A track waiting to be measured. Its stamps, not the file's current ones,
// go with the result.
using PendingTrack = TrackFile;

// Where a stored level comes from, kept in loudness.source as its word.
enum class LoudnessSource {
  Tag,       // the file's tags carry a track ReplayGain gain
  Measured,  // decoded and measured (the gain is absent when there was no loudness)
  Failed,    // the file could not be decoded; no gain
};

// "tag", "measured", "failed".
std::string_view loudness_word(LoudnessSource source);

struct Level {
  float gain_db = 0;
  std::optional<float> peak;
  friend bool operator==(const Level&, const Level&) = default;
};

// Levels by file path (library root joined with the relative path).
using Levels = std::map<std::filesystem::path, Level>;

inline constexpr std::int64_t FEATURES_VERSION = 1;

// The stored form of a track's sound features (format version 1): exactly
// FeatureBlob::SIZE bytes, encoded and decoded by the analysis code.
struct FeatureBlob {
  static constexpr std::size_t SIZE = 188;
  std::array<std::uint8_t, SIZE> bytes{};
  friend bool operator==(const FeatureBlob&, const FeatureBlob&) = default;
};

struct TrackFeatures {
  std::int64_t track_id = 0;
  FeatureBlob features;
};

// A change fingerprint of a measurement table: callers keep the last one and
// rebuild what they made from the table when it differs.
struct TableFingerprint {
  std::uint64_t rows = 0;
  double total = 0;     // loudness: TOTAL(gain_db) + TOTAL(size); features: TOTAL(size)
  double id_total = 0;  // TOTAL(track_id): a renamed file measured alike still changes it
  friend bool operator==(const TableFingerprint&, const TableFingerprint&) = default;
};

// Playable local tracks without a current loudness row, by track id, at most
// `limit`, of ids above `after_id`.
sql::Result<std::vector<PendingTrack>> loudness_to_measure(LibraryDb& db, std::size_t limit,
                                                           std::int64_t after_id = 0);
sql::Result<std::uint64_t> loudness_pending_count(LibraryDb& db);

// Playable local tracks whose loudness row is current but whose features row
// is missing, stale or of another version, by track id, at most `limit`, of
// ids above `after_id`.
sql::Result<std::vector<PendingTrack>> features_to_measure(LibraryDb& db, std::size_t limit,
                                                           std::int64_t after_id = 0);
sql::Result<std::uint64_t> features_pending_count(LibraryDb& db);

// Current loudness rows that carry a gain, by track id and by file path.
sql::Result<std::unordered_map<std::int64_t, Level>> loudness_of_tracks(LibraryDb& db);
sql::Result<Levels> loudness_by_path(LibraryDb& db);

// Current version-1 features rows with data, in no particular order; a blob
// of another length is left out, a value that is not a blob fails the read.
sql::Result<std::vector<TrackFeatures>> features_of_tracks(LibraryDb& db);

// Every loudness row, failed and stale ones included.
sql::Result<TableFingerprint> loudness_stats(LibraryDb& db);
// Every features row with data, stale ones included.
sql::Result<TableFingerprint> features_stats(LibraryDb& db);

// Stores or replaces the track's loudness row; an absent level stores no gain
// and no peak. A track deleted meanwhile gets no row, and that is no error.
sql::Status store_loudness(LibraryDb& db, const PendingTrack& track, const std::optional<Level>& level,
                           LoudnessSource source);
// Likewise for features; none stores a row without data, so the track is
// not tried again until it changes.
sql::Status store_features(LibraryDb& db, const PendingTrack& track, const std::optional<FeatureBlob>& features);

}  // namespace tavro_core::library
