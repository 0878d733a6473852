/*
 * Checks how songs similar to a seed are chosen. build_index turns feature records into scales and
 * sorted value lists; similar_songs measures candidates against the seed's record in that index,
 * leaves out copies, excluded and skipped songs, and picks from a pool of three times the wanted
 * count. A null random state gives the best first, with at most two songs per artist; a non-zero
 * one draws from the pool. Hand-made records keep the distances in the order of their offsets, so
 * the expected ids can be read off.
 */
#include "features/radio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tavro_core::radio {
namespace {

using features::Features;
using library::query::Track;

// Records that differ from one another only by the first cepstral mean, so
// distances from the seed grow with `offset`.
Features record(float offset, float beat = 0.5f) {
  Features f;
  f.mfcc_mean[0] = offset;
  f.mfcc_mean[1] = 1.0f;  // keeps every spread apart from value 0 at 0
  // Grows with the offset too; offsets 1 and 3 become the 1001 and 1003 that BuildIndex expects in
  // brightness_values.
  f.centroid_mean = 1000.0f + offset;
  f.level_mean = -20.0f;
  f.level_range = 8.0f;
  f.bpm = 120;
  f.beat = beat;
  f.chroma = {0.3f, 0, 0.1f, 0, 0.2f, 0.1f, 0, 0.2f, 0, 0.1f, 0, 0};
  return f;
}

// Fills in what the tests rely on: group_artist copies the artist, the track is playable, and an
// empty path becomes one under music/, such as music/7.flac, which matches none of the folder
// rules used here.
Track track(std::int64_t id, std::string title, std::string artist, std::optional<std::string> genre = std::nullopt,
            std::optional<std::uint16_t> year = std::nullopt, std::string rel_path = {}) {
  Track t;
  t.id = id;
  t.title = std::move(title);
  t.artist = artist;
  t.group_artist = artist;
  t.genre = std::move(genre);
  t.year = year;
  t.rel_path = rel_path.empty() ? "music/" + std::to_string(id) + ".flac" : rel_path;
  t.playable = true;
  return t;
}

config::RadioConfig no_skips() { return {.skip_genres = {}, .skip_folders = {}}; }

TEST(BuildIndex, ScalesAndSortedLists) {
  // A single record has no spread, so the scales fall back to 1, and nothing lies below it, so the
  // percentiles are 0.
  const FeatureIndex one = build_index(std::vector<IndexedFeatures>{{7, record(3)}});
  for (const float scale : one.scales) EXPECT_EQ(scale, 1.0f);
  const auto profile = song_profile(one, 7);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->beat, 0.0f);
  EXPECT_EQ(profile->brightness, 0.0f);
  EXPECT_EQ(profile->energy, 0.0f);
  EXPECT_EQ(profile->dynamics, 0.0f);

  const FeatureIndex two = build_index(std::vector<IndexedFeatures>{{1, record(1)}, {2, record(3)}});
  // The mean is 2 and the deviations are −1 and 1, so this is the population spread; dividing by n
  // − 1 would give 1.41.
  EXPECT_FLOAT_EQ(two.scales[0], 1.0f);  // values 1 and 3 spread by 1
  EXPECT_FLOAT_EQ(two.scales[26], 1.0f);
  EXPECT_EQ(two.scales[30], 1.0f);  // no spread: 1
  EXPECT_EQ(two.brightness_values, (std::vector<float>{1001.0f, 1003.0f}));

  const FeatureIndex none = build_index({});
  EXPECT_EQ(none.scales[5], 1.0f);
  EXPECT_FALSE(song_profile(none, 1).has_value());
}

TEST(SongProfile, PercentilesAndKey) {
  std::vector<IndexedFeatures> records = {
      {1, record(0, 0.1f)}, {2, record(0, 0.2f)}, {3, record(0, 0.2f)}, {4, record(0, 0.9f)}};
  records[3].features.bpm = 97.5f;
  const FeatureIndex index = build_index(records);
  // A percentile is the share of records strictly below: beats 0.1, 0.2, 0.2 and 0.9 put one of
  // four below 0.2, so both tied tracks get 25, and three below 0.9 give 75.
  EXPECT_EQ(song_profile(index, 2)->beat, 25.0f);
  EXPECT_EQ(song_profile(index, 3)->beat, 25.0f);
  EXPECT_EQ(song_profile(index, 4)->beat, 75.0f);
  EXPECT_EQ(song_profile(index, 1)->beat, 0.0f);
  EXPECT_EQ(song_profile(index, 4)->bpm, 97.5f);
  const features::Key key = features::estimate_key(records[0].features);
  EXPECT_EQ(song_profile(index, 1)->key, key.tonic);
  EXPECT_EQ(song_profile(index, 1)->major, key.major);
  EXPECT_FALSE(song_profile(index, 99).has_value());
}

TEST(DecodeRows, LeavesOutWhatDoesNotDecode) {
  std::vector<library::TrackFeatures> rows(2);
  rows[0].track_id = 1;
  const auto blob = features::encode_blob(record(2));
  std::copy(blob.begin(), blob.end(), rows[0].features.bytes.begin());
  rows[1].track_id = 2;
  rows[1].features.bytes.fill(0xFF);  // NaN everywhere
  const auto decoded = decode_rows(rows);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].track_id, 1);
  EXPECT_EQ(decoded[0].features, record(2));
}

TEST(SkipRules, GenresAndFolders) {
  // Rules are trimmed of slashes and lowercased, so "/Kids/" reports as f:kids. The entries "" and
  // "//" have nothing left and must not match, or an empty text would be found in whatever it is
  // compared with.
  const config::RadioConfig skip{.skip_genres = {"christmas", "humor", ""},
                                 .skip_folders = {"/Kids/", "", "//", "Audio Books"}};
  struct Case {
    const char* name;
    std::optional<std::string> genre;
    std::string path;
    std::vector<std::string> want;
  };
  // Genres match as a part of the text, so humor hits Humorous. Folders match only as a whole name
  // at the start of the path with something after it: kidsroom/, other/kids/ and a bare kids stay
  // in.
  const Case cases[] = {
      {"christmas pop", "Christmas Pop", "music/a.flac", {"g:christmas"}},
      {"humorous", "Humorous", "music/a.flac", {"g:humor"}},
      {"no genre", std::nullopt, "music/a.flac", {}},
      {"kids folder", "Rock", "kids/song.flac", {"f:kids"}},
      {"kids capitals", "Rock", "KIDS/song.flac", {"f:kids"}},
      {"kidsroom", "Rock", "kidsroom/song.flac", {}},
      {"kids deeper down", "Rock", "other/kids/song.flac", {}},
      {"the folder itself", "Rock", "kids", {}},
      {"both, genre first", "Xmas / Christmas", "audio books/x.mp3", {"g:christmas", "f:audio books"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(skip_rules(skip, track(1, "t", "a", row.genre, std::nullopt, row.path)), row.want);
  }
}

struct Library {
  std::vector<Track> tracks;
  std::vector<IndexedFeatures> records;
  void add(Track t, float offset) {
    // Records and tracks are filled together here; a test that wants a track without features
    // pushes to tracks alone. The id is read before the track is moved from.
    records.push_back({t.id, record(offset)});
    tracks.push_back(std::move(t));
  }
};

TEST(SimilarSongs, BestFirstWithArtistCap) {
  Library lib;
  const Track seed = track(100, "Seed", "Seeder");
  lib.records.push_back({seed.id, record(0)});
  lib.add(track(1, "One", "A"), 0.1f);
  lib.add(track(2, "Two", "A"), 0.2f);
  lib.add(track(3, "Three", "A"), 0.3f);  // third song of A: dropped
  lib.add(track(4, "Four", "B"), 0.4f);
  lib.add(track(5, "Five", "C"), 0.5f);
  lib.add(track(6, "Six", "D"), 0.6f);
  lib.add(track(7, "Seven", "E"), 0.7f);
  const FeatureIndex index = build_index(lib.records);
  // Five are wanted from seven: track 3 falls to the cap of two songs per artist, so 4, 5 and 6
  // move up.
  EXPECT_EQ(similar_songs(index, seed, lib.tracks, 5, {}, no_skips(), nullptr),
            (std::vector<std::int64_t>{1, 2, 4, 5, 6}));
  EXPECT_TRUE(similar_songs(index, seed, lib.tracks, 0, {}, no_skips(), nullptr).empty());
  Track unknown = seed;
  // The index has no record for id 555, so there is nothing to measure from.
  unknown.id = 555;
  EXPECT_TRUE(similar_songs(index, unknown, lib.tracks, 5, {}, no_skips(), nullptr).empty());
}

TEST(SimilarSongs, PoolIsNotRefilledAfterTheCap) {
  Library lib;
  const Track seed = track(100, "Seed", "Seeder");
  lib.records.push_back({seed.id, record(0)});
  for (int i = 1; i <= 6; ++i) lib.add(track(i, "Song " + std::to_string(i), "Same"), 0.1f * static_cast<float>(i));
  lib.add(track(7, "Other", "Else"), 0.9f);
  const FeatureIndex index = build_index(lib.records);
  // Pool of 6, all by one artist: two picked, the song of another artist
  // beyond the pool never comes in.
  EXPECT_EQ(similar_songs(index, seed, lib.tracks, 2, {}, no_skips(), nullptr), (std::vector<std::int64_t>{1, 2}));
}

TEST(SimilarSongs, FiltersAndDuplicates) {
  Library lib;
  const Track seed = track(100, "Seed", "Seeder");
  lib.records.push_back({seed.id, record(0)});
  // Nearest of the lot, yet left out: title and artist match the seed's without regard to case.
  lib.add(track(1, "SEED", "seeder"), 0.01f);  // another copy of the seed song
  lib.add(track(2, "Twin", "X"), 0.2f);
  lib.add(track(3, "twin", "x"), 0.21f);  // a copy of track 2
  Track unplayable = track(4, "Gone", "Y");
  unplayable.playable = false;
  lib.add(unplayable, 0.05f);
  lib.add(track(5, "Excluded", "Z"), 0.06f);
  lib.tracks.push_back(track(6, "No features", "W"));  // not in the index
  lib.tracks.push_back(seed);                           // the seed itself
  lib.add(track(7, "Plain", "P"), 0.3f);
  const FeatureIndex index = build_index(lib.records);
  EXPECT_EQ(similar_songs(index, seed, lib.tracks, 10, {5}, no_skips(), nullptr), (std::vector<std::int64_t>{2, 7}));
}

TEST(SimilarSongs, GenreAndYearBonuses) {
  // Equal distances: only the bonuses and the given order decide.
  Library lib;
  const Track seed = track(100, "Seed", "Seeder", "Jazz", 1990);
  lib.records.push_back({seed.id, record(0)});
  lib.add(track(10, "Plain", "A"), 0.3f);
  lib.add(track(11, "Year only", "B", std::nullopt, 1995), 0.3f);
  lib.add(track(12, "Genre only", "C", "JAZZ"), 0.3f);
  // Six years is one too many for the year bonus, and Jazz Funk is not the seed's genre as a
  // whole, so this one stays behind the plain track in the given order.
  lib.add(track(13, "Six years off", "D", "Jazz Funk", 1996), 0.3f);
  // 1985 is five years off, like 1995 in track 11, and the genre matches in another case, so both
  // bonuses add up and put this one first.
  lib.add(track(14, "Both", "E", "jazz", 1985), 0.3f);
  const FeatureIndex index = build_index(lib.records);
  EXPECT_EQ(similar_songs(index, seed, lib.tracks, 5, {}, no_skips(), nullptr),
            (std::vector<std::int64_t>{14, 11, 12, 10, 13}));
}

TEST(SimilarSongs, SkipRulesLetTheSeedsOwnRuleIn) {
  Library lib;
  const config::RadioConfig skip{.skip_genres = {"christmas"}, .skip_folders = {}};
  lib.add(track(1, "Carol", "A", "Christmas"), 0.1f);
  lib.add(track(2, "Song", "B", "Rock"), 0.2f);
  const Track rock_seed = track(100, "Rock seed", "S", "Rock");
  const Track xmas_seed = track(101, "Xmas seed", "S", "Christmas Pop");
  // Both seeds need records to measure from but are not in lib.tracks, so neither turns up as a
  // candidate for the other.
  lib.records.push_back({rock_seed.id, record(0)});
  lib.records.push_back({xmas_seed.id, record(0)});
  const FeatureIndex index = build_index(lib.records);
  EXPECT_EQ(similar_songs(index, rock_seed, lib.tracks, 5, {}, skip, nullptr), (std::vector<std::int64_t>{2}));
  // The seed's own genre matches the christmas rule, so that rule no longer keeps Carol out.
  EXPECT_EQ(similar_songs(index, xmas_seed, lib.tracks, 5, {}, skip, nullptr), (std::vector<std::int64_t>{1, 2}));
}

TEST(SimilarSongs, RandomPicksLeanToTheBest) {
  Library lib;
  const Track seed = track(100, "Seed", "Seeder");
  lib.records.push_back({seed.id, record(0)});
  for (int i = 1; i <= 40; ++i) {
    lib.add(track(i, "Song " + std::to_string(i), "Artist " + std::to_string(i)), 0.05f * static_cast<float>(i));
  }
  const FeatureIndex index = build_index(lib.records);

  // Zero is a fixed point of xorshift: shifting and XORing 0 gives 0. Such a state picks like
  // nullptr, best first, and is left at 0.
  std::uint64_t zero = 0;
  EXPECT_EQ(similar_songs(index, seed, lib.tracks, 3, {}, no_skips(), &zero), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(zero, 0u);

  // The state advances two xorshift64* steps per pick, as a caller's
  // generator would.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint64_t expected_state = state;
  // Repeats only the state part of the generator: the multiplication in xorshift64* shapes the
  // output and never feeds back into the state. Ten picks at two steps make 20 rounds.
  for (int step = 0; step < 2 * 10; ++step) {
    expected_state ^= expected_state >> 12;
    expected_state ^= expected_state << 25;
    expected_state ^= expected_state >> 27;
  }
  const auto picks = similar_songs(index, seed, lib.tracks, 10, {}, no_skips(), &state);
  EXPECT_EQ(picks.size(), 10u);
  EXPECT_EQ(state, expected_state);
  // All from the pool of the 30 best, never a song twice.
  for (const auto id : picks) EXPECT_LE(id, 30);
  std::vector<std::int64_t> sorted = picks;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // Two runs from the same state agree; another state differs.
  std::uint64_t again = 0x9E3779B97F4A7C15ULL;
  EXPECT_EQ(similar_songs(index, seed, lib.tracks, 10, {}, no_skips(), &again), picks);
  std::uint64_t other = 12345;
  EXPECT_NE(similar_songs(index, seed, lib.tracks, 10, {}, no_skips(), &other), picks);
}

}  // namespace
}  // namespace tavro_core::radio
