/*
 * Turns stored feature blobs into an index of spreads and sorted value lists, then scores
 * candidate tracks against a seed through it. Rows pass through decode_rows and build_index;
 * song_profile and similar_songs only read the finished index. similar_songs filters the
 * candidates with skip_rules, sorts them by distance, reduces them to a pool of distinct songs and
 * picks from that pool.
 */
#include "features/radio.h"

#include "base/numbers.h"
#include "library/db/fold.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace tavro_core::radio {
namespace {

using library::query::fold_key;
using library::query::Track;

// Scores are distances, so a bonus is subtracted: 0.50 with the same genre and a close year
// becomes 0.44.
constexpr float kSameGenreBonus = 0.03f;
constexpr float kCloseYearBonus = 0.03f;
constexpr int kCloseYears = 5;
constexpr std::size_t kPoolPerSong = 3;
constexpr std::size_t kSongsPerArtist = 2;

bool float_less(float a, float b) { return base::total_less(a, b); }

// Percent of the values strictly below `value`: in {1, 2, 2, 4} the value 2 gives 25 and the
// largest gives 75, not 100. The list must already be sorted by float_less, the order the search
// uses. An empty list gives 0.
float percentile(const std::vector<float>& sorted, float value) {
  const auto below = std::lower_bound(sorted.begin(), sorted.end(), value, float_less) - sorted.begin();
  return 100.0f * static_cast<float>(below) / static_cast<float>(std::max<std::size_t>(sorted.size(), 1));
}

std::string fold_optional(const std::optional<std::string>& text) { return text ? fold_key(*text) : std::string(); }

// Two xorshift64* steps: the smaller of two draws in [0, m) favours the
// front of the pool. The state keeps the second step's x.
std::size_t draw_position(std::uint64_t& state, std::size_t m) {
  const auto step = [&state] {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  };
  const std::uint64_t first = step();
  const std::uint64_t second = step();
  // The modulo needs m of at least 1, which the caller's non-empty pool ensures. With m = 4 and
  // even draws, position 0 comes up in 7 of 16 cases and position 3 in 1 of 16. A state of 0 stays
  // 0 and draws position 0.
  return static_cast<std::size_t>(std::min(first % m, second % m));
}

// Points into the caller's candidates, so it must not outlive that span.
struct Scored {
  const Track* track;
  float score;
};

}  // namespace

std::vector<IndexedFeatures> decode_rows(std::span<const library::TrackFeatures> rows) {
  std::vector<IndexedFeatures> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (auto f = features::decode_blob(row.features.bytes)) out.push_back({row.track_id, *f});
  }
  return out;
}

// A track id that occurs twice keeps its last features in the map, while both records count in the
// spreads and the value lists.
FeatureIndex build_index(std::span<const IndexedFeatures> records) {
  FeatureIndex index;
  std::array<double, features::SCALED_COUNT> sums{};
  std::array<double, features::SCALED_COUNT> squares{};
  for (const IndexedFeatures& r : records) {
    const auto values = features::to_values(r.features);
    for (std::size_t i = 0; i < features::SCALED_COUNT; ++i) {
      sums[i] += values[i];
      squares[i] += static_cast<double>(values[i]) * values[i];
    }
    index.beat_values.push_back(r.features.beat);
    index.brightness_values.push_back(r.features.centroid_mean);
    index.energy_values.push_back(r.features.level_mean);
    index.dynamics_values.push_back(r.features.level_range);
    index.features[r.track_id] = r.features;
  }
  const double n = static_cast<double>(std::max<std::size_t>(records.size(), 1));
  for (std::size_t i = 0; i < features::SCALED_COUNT; ++i) {
    const double mean = sums[i] / n;
    // Mean of the squares minus square of the mean: values 1 and 3 give 10 / 2 - 4 = 1. Rounding
    // can push the difference slightly below zero, where the root would be NaN, hence the floor.
    const auto spread = static_cast<float>(std::sqrt(std::max(squares[i] / n - mean * mean, 0.0)));
    // similarity divides by the scales, so a value that hardly varies gets 1 rather than a divisor
    // near 0.
    index.scales[i] = spread > 1e-6f ? spread : 1.0f;
  }
  for (auto* list : {&index.beat_values, &index.brightness_values, &index.energy_values, &index.dynamics_values}) {
    std::sort(list->begin(), list->end(), float_less);
  }
  return index;
}

std::optional<Profile> song_profile(const FeatureIndex& index, std::int64_t track_id) {
  const auto found = index.features.find(track_id);
  if (found == index.features.end()) return std::nullopt;
  const features::Features& f = found->second;
  const features::Key key = features::estimate_key(f);
  return Profile{.bpm = f.bpm,
                 .key = key.tonic,
                 .major = key.major,
                 .beat = percentile(index.beat_values, f.beat),
                 .brightness = percentile(index.brightness_values, f.centroid_mean),
                 .energy = percentile(index.energy_values, f.level_mean),
                 .dynamics = percentile(index.dynamics_values, f.level_range)};
}

std::vector<std::string> skip_rules(const config::RadioConfig& skip, const Track& track) {
  std::vector<std::string> rules;
  const std::string genre = fold_optional(track.genre);
  for (const std::string& g : skip.skip_genres) {
    const std::string k = fold_key(g);
    // The key may sit anywhere in the folded genre, so "rock" also matches "punk rock". An empty
    // key would match every genre and is passed over.
    if (!k.empty() && genre.find(k) != std::string::npos) rules.push_back("g:" + k);
  }
  const std::string path = fold_key(track.rel_path);
  for (const std::string& folder : skip.skip_folders) {
    // Outer slashes are cut off: "/a/b/" becomes "a/b". A folder of slashes alone makes no rule.
    const auto first = folder.find_first_not_of('/');
    if (first == std::string::npos) continue;
    const std::string k = fold_key(folder.substr(first, folder.find_last_not_of('/') - first + 1));
    // The slash after the prefix keeps the match to whole folder names: "live" covers "live/x" but
    // not "lively/x".
    if (!k.empty() && path.size() > k.size() && path.starts_with(k) && path[k.size()] == '/') {
      rules.push_back("f:" + k);
    }
  }
  return rules;
}

std::vector<std::int64_t> similar_songs(const FeatureIndex& index, const Track& seed, std::span<const Track> candidates,
                                        std::size_t count, const std::unordered_set<std::int64_t>& excluded,
                                        const config::RadioConfig& skip, std::uint64_t* random_state) {
  std::vector<std::int64_t> picked;
  const auto seed_features = index.features.find(seed.id);
  if (seed_features == index.features.end() || count == 0) return picked;

  const std::vector<std::string> seed_rules = skip_rules(skip, seed);
  const std::string seed_genre = fold_optional(seed.genre);
  std::vector<Scored> scored;
  for (const Track& c : candidates) {
    if (!c.playable || c.id == seed.id || excluded.contains(c.id)) continue;
    const std::vector<std::string> rules = skip_rules(skip, c);
    // Starting from a song under a rule lets other songs under it in.
    const bool skipped = std::any_of(rules.begin(), rules.end(), [&](const std::string& rule) {
      return std::find(seed_rules.begin(), seed_rules.end(), rule) == seed_rules.end();
    });
    if (skipped) continue;
    const auto found = index.features.find(c.id);
    if (found == index.features.end()) continue;
    float score = features::similarity(index.scales, seed_features->second, found->second);
    // Testing c.genre first means that two tracks without a genre do not count as having the same
    // one.
    if (c.genre && fold_key(*c.genre) == seed_genre) score -= kSameGenreBonus;
    if (c.year && seed.year && std::abs(int{*c.year} - int{*seed.year}) <= kCloseYears) score -= kCloseYearBonus;
    scored.push_back({&c, score});
  }
  // Equal scores keep the order of the candidates, so the result does not depend on the sort.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return float_less(a.score, b.score); });

  // The pool: no song twice, and never the seed song again.
  std::set<std::pair<std::string, std::string>> seen{{fold_key(seed.title), fold_optional(seed.artist)}};
  std::vector<const Track*> pool;
  const std::size_t pool_size = base::sat_mul(count, kPoolPerSong);
  for (const Scored& s : scored) {
    if (pool.size() >= pool_size) break;
    // The list is sorted, so of several copies of a song the closest one enters the pool.
    if (seen.insert({fold_key(s.track->title), fold_optional(s.track->artist)}).second) pool.push_back(s.track);
  }

  std::unordered_map<std::string, std::size_t> per_artist;
  while (picked.size() < count && !pool.empty()) {
    std::size_t position = 0;
    if (random_state != nullptr) {
      // Draws reach only the front of the pool: for a count of 10 and 30 songs left, the first 10.
      // At least four positions are open while the pool has them, so a count of 1 still varies.
      position = draw_position(*random_state, std::min(std::max<std::size_t>(count, 4), pool.size()));
    }
    const Track* track = pool[position];
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(position));
    std::size_t& songs = per_artist[fold_key(track->group_artist)];
    // A song over the artist limit has already left the pool, so the loop always moves on and may
    // end with fewer than `count` picks.
    if (songs >= kSongsPerArtist) continue;
    ++songs;
    picked.push_back(track->id);
  }
  return picked;
}

}  // namespace tavro_core::radio
