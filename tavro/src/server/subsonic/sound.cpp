/*
 * Answers two requests about how songs sound: one song's measured profile with a few songs like
 * it, and a list of songs similar to a song, album or artist. Both work on the caller's visible
 * tracks and the shared feature index, and pass their database part before done_with_db, after
 * which they use only what they hold in memory. The similar list gathers seed songs from the id,
 * picks one seed that has features and ranks from it, or draws at random when no seed has any. Ids
 * chosen either way are turned back into visible tracks before they are shown.
 */
#include "server/subsonic/sound.h"

#include "base/order.h"
#include "library/db/ids.h"
#include "library/query/query.h"
#include "server/feature_cache.h"
#include "server/subsonic/method.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tavro::server::subsonic {

namespace library = tavro_core::library;
namespace query = tavro_core::library::query;
namespace core_radio = tavro_core::radio;
using nlohmann::json;

ApiResult<std::shared_ptr<const core_radio::FeatureIndex>> feature_index(const MethodContext& context) {
  // The cache decides whether the stored index still fits the database; a failed read becomes the
  // API's database error, so callers can pass it straight on.
  auto index = context.state.feature_index->get(context.db);
  if (!index) return std::unexpected(database_error(index.error()));
  return std::move(*index);
}

namespace radio {
namespace {

constexpr std::size_t kLikeCount = 5;
constexpr std::uint64_t kDefaultCount = 50;
constexpr std::uint64_t kMaxCount = 100;

ApiResult<std::vector<query::Track>> visible_tracks(const MethodContext& context) {
  auto all = query::all_tracks(context.db, context.user.user_id);
  if (!all) return std::unexpected(database_error(all.error()));
  return all->tracks();
}

// A random index below n (n > 0).
std::size_t below(tavro_core::order::ShuffleOrder& rng, std::size_t n) {
  // The remainder keeps the result in 0 to n - 1: a draw of 17 with n = 5 gives 2. With n = 0 it
  // would divide by zero, so callers check for an empty list first.
  return static_cast<std::size_t>(tavro_core::order::next_random(rng) % n);
}

// The visible tracks whose group artist is exactly `name`, in their order.
std::vector<query::Track> rows_matching_key(const std::vector<query::Track>& tracks, const std::string& name) {
  std::vector<query::Track> out;
  for (const auto& t : tracks) {
    if (t.group_artist == name) out.push_back(t);
  }
  return out;
}

// The fallback's candidates: playable, under no skip rule, not a seed.
std::vector<std::int64_t> similar_candidates(const std::vector<query::Track>& tracks,
                                             const std::unordered_set<std::int64_t>& seeds,
                                             const tavro_core::config::RadioConfig& skip) {
  std::vector<std::int64_t> out;
  for (const auto& t : tracks) {
    if (t.playable && !seeds.contains(t.id) && core_radio::skip_rules(skip, t).empty()) out.push_back(t.id);
  }
  return out;
}

}  // namespace

MethodResult get_song_sound(MethodContext& context) {
  auto track = song_of_id(context);
  if (!track) return std::unexpected(std::move(track.error()));
  auto index = feature_index(context);
  if (!index) return std::unexpected(std::move(index.error()));
  // A song without a profile is a normal answer, not an error, and it returns before the tracks
  // are loaded.
  const auto profile = core_radio::song_profile(**index, track->id);
  if (!profile) return json{{"songSound", {{"analysed", false}}}};

  auto tracks = visible_tracks(context);
  if (!tracks) return std::unexpected(std::move(tracks.error()));
  // The last query is behind us: the tracks are held by value and the index by shared pointer, so
  // the ranking needs no database.
  browse::done_with_db(context);
  const auto skip = context.config.radio;
  const auto ids = core_radio::similar_songs(**index, *track, *tracks, kLikeCount, {}, skip, nullptr);

  json like = json::array();
  for (const auto similar : ids) {
    // The ranking gives ids only, so artist and title are looked up here; an id that is not among
    // the visible tracks is left out.
    const auto it = std::find_if(tracks->begin(), tracks->end(), [&](const query::Track& t) { return t.id == similar; });
    if (it == tracks->end()) continue;
    like.push_back({{"artist", it->artist ? json(*it->artist) : json(nullptr)},
                    {"id", std::to_string(it->id)},
                    {"title", it->title}});
  }
  // The profile ranks songs in percentiles; the answer gives fractions 0 to 1.
  const auto fraction = [](float percentile) { return json_float(percentile / 100.0f); };
  json shown = {{"beat", fraction(profile->beat)},
                {"bpm", json_float(profile->bpm)},
                {"brightness", fraction(profile->brightness)},
                {"dynamics", fraction(profile->dynamics)},
                {"energy", fraction(profile->energy)},
                {"key", profile->key},
                {"major", profile->major}};
  return json{{"songSound", {{"analysed", true}, {"like", std::move(like)}, {"profile", std::move(shown)}}}};
}

MethodResult get_similar_songs(MethodContext& context) {
  auto id = context.params.required("id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto count = context.params.number("count", kDefaultCount);
  if (!count) return std::unexpected(std::move(count.error()));
  // Out-of-range counts are pulled in rather than refused: 0 becomes 1 and 500 becomes 100.
  const auto wanted = static_cast<std::size_t>(std::clamp<std::uint64_t>(*count, 1, kMaxCount));

  auto tracks = visible_tracks(context);
  if (!tracks) return std::unexpected(std::move(tracks.error()));
  auto index = feature_index(context);
  if (!index) return std::unexpected(std::move(index.error()));
  tavro_core::order::ShuffleOrder rng;
  rng.rng = tavro_core::order::new_seed();

  std::vector<query::Track> seeds;
  // An artist id carries the name itself in hex, so "ar-4142" means the artist "AB". Text that
  // does not decode leaves this empty, and the id then goes on to the song lookup below.
  const auto artist = id->size() >= 3 && id->starts_with("ar-") ? tavro_core::ids::hex_decode(id->substr(3))
                                                                 : std::nullopt;
  if (artist) {
    seeds = rows_matching_key(*tracks, *artist);
  } else if (id->starts_with("al-")) {
    auto album = browse::find_album(context.db, context.user.user_id, *id);
    if (!album) return std::unexpected(std::move(album.error()));
    seeds = std::move(album->tracks);
  } else {
    auto song = find_song(context.db, context.user.user_id, *id);
    if (!song) return std::unexpected(std::move(song.error()));
    seeds.push_back(std::move(*song));
  }
  // An artist name needs no lookup that could fail, so a name matching no visible track shows up
  // only here, as an empty seed list.
  if (seeds.empty()) return std::unexpected(not_found("artist"));

  std::unordered_set<std::int64_t> seed_ids;
  std::vector<const query::Track*> with_features;
  for (const auto& s : seeds) {
    seed_ids.insert(s.id);
    // These pointers go into seeds, which must not grow or be moved from now on.
    if ((*index)->features.contains(s.id)) with_features.push_back(&s);
  }
  const auto skip = context.config.radio;
  std::vector<std::int64_t> chosen;
  if (!with_features.empty()) {
    // One seed is drawn for the whole list, so repeated requests for an album or artist can start
    // from different songs. The same generator then goes on into the ranking.
    const query::Track& seed = *with_features[below(rng, with_features.size())];
    chosen = core_radio::similar_songs(**index, seed, *tracks, wanted, seed_ids, skip, &rng.rng);
  } else {
    auto candidates = similar_candidates(*tracks, seed_ids, skip);
    // Drawn from the end, each candidate at most once.
    for (std::size_t left = candidates.size(); left > 0 && chosen.size() < wanted; --left) {
      const std::size_t i = left - 1;
      const std::size_t j = below(rng, i + 1);
      chosen.push_back(candidates[j]);
      candidates[j] = candidates[i];
    }
  }

  std::unordered_map<std::int64_t, const query::Track*> by_id;
  // The map points into tracks, which stays unchanged until the rows are copied into shown.
  for (const auto& t : *tracks) by_id.emplace(t.id, &t);
  std::vector<query::Track> shown;
  // Walking chosen, not tracks, keeps the order of the ranking or of the draw.
  for (const auto c : chosen) {
    if (const auto it = by_id.find(c); it != by_id.end()) shown.push_back(*it->second);
  }
  auto annotations = browse::load_annotations(context.db, context.user.user_id, shown);
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  browse::done_with_db(context);
  const std::string member = context.method == "getSimilarSongs2" ? "similarSongs2" : "similarSongs";
  return json{{member, {{"song", browse::song_children(shown, *annotations)}}}};
}

}  // namespace radio
}  // namespace tavro::server::subsonic
