#pragma once
// Radio of similar songs: an index of the library's stored features, the
// sound profile of one song against the library, the skip rules of the
// server's radio section, and the picking of songs that sound like a seed.
// Everything here is a pure function of its inputs (the caller's random
// state excepted); an index is immutable once built and can be shared
// between threads.

#include "config/server_config.h"
#include "features/record.h"
#include "library/db/measurements.h"
#include "library/query/query.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavro_core::radio {

struct IndexedFeatures {
  std::int64_t track_id = 0;
  features::Features features;
};

struct FeatureIndex {
  std::unordered_map<std::int64_t, features::Features> features;  // by track id
  // The library's values, each list sorted ascending, for percentiles.
  std::vector<float> beat_values;
  std::vector<float> brightness_values;  // centroid_mean
  std::vector<float> energy_values;      // level_mean
  std::vector<float> dynamics_values;    // level_range
  // The spread of each of the values 0 to 32, or 1 where they do not spread.
  features::Scales scales{};
};

// A song's sound as the window shows it and the server sends it.
struct Profile {
  float bpm = 0;          // as measured; 0 without a steady beat
  std::uint8_t key = 0;   // tonic pitch class, 0 = C
  bool major = true;
  float beat = 0;         // percentiles 0 … 100 among the indexed tracks
  float brightness = 0;
  float energy = 0;
  float dynamics = 0;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// The stored rows decoded; a blob that does not decode is left out.
std::vector<IndexedFeatures> decode_rows(std::span<const library::TrackFeatures> rows);

FeatureIndex build_index(std::span<const IndexedFeatures> records);

// None when the track has no features in the index.
std::optional<Profile> song_profile(const FeatureIndex& index, std::int64_t track_id);

// The skip rules the track falls under, genre rules ("g:" + folded skip
// genre) first, then folder rules ("f:" + folded skip folder).
std::vector<std::string> skip_rules(const config::RadioConfig& skip, const library::query::Track& track);

// Up to `count` track ids from `candidates` that sound like the seed, best
// first: playable, not the seed nor excluded, no skip rule the seed is not
// under itself, no repeat of a song (folded title and artist) or of the seed,
// at most two per folded group artist. Without a random state the best are
// taken in order; with one (advanced two xorshift64* steps per pick) picks
// lean towards the best. Empty when the seed has no features or count is 0.
std::vector<std::int64_t> similar_songs(const FeatureIndex& index, const library::query::Track& seed,
                                        std::span<const library::query::Track> candidates, std::size_t count,
                                        const std::unordered_set<std::int64_t>& excluded,
                                        const config::RadioConfig& skip, std::uint64_t* random_state);

}  // namespace tavro_core::radio
