#include "base/order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace tavro_core::order {
namespace {

TEST(Generator, XorshiftStarSteps) {
  ShuffleOrder o;
  o.rng = 1;
  // s = 1: 1 ^ (1 << 25) = 0x2000001, then ^ (>> 27) keeps it.
  EXPECT_EQ(next_random(o), 0x2000001ULL * 0x2545F4914F6CDD1DULL);
  EXPECT_EQ(o.rng, 0x2000001ULL);
}

TEST(Seeds, NeverZeroAndDistinct) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto seed = new_seed();
    EXPECT_NE(seed, 0u);
    seen.insert(seed);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Shuffle, PermutesWithCurrentFirst) {
  ShuffleOrder o;
  o.rng = 12345;
  const std::vector<EntryId> ids = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const EntryId current : ids) {
    SCOPED_TRACE(current);
    shuffle(o, ids, current);
    EXPECT_EQ(o.ids.front(), current);
    auto sorted = o.ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, ids);
  }
  // Fisher-Yates from the end with j = x mod i, by hand for two ids.
  ShuffleOrder two;
  two.rng = 1;
  ShuffleOrder probe = two;
  const bool swap = next_random(probe) % 2 == 0;
  shuffle(two, std::vector<EntryId>{10, 11}, std::nullopt);
  EXPECT_EQ(two.ids, swap ? (std::vector<EntryId>{11, 10}) : (std::vector<EntryId>{10, 11}));
  EXPECT_EQ(two.rng, probe.rng);
}

TEST(Shuffle, OneIdDoesNotStep) {
  ShuffleOrder o;
  o.rng = 99;
  shuffle(o, std::vector<EntryId>{7}, 7);
  EXPECT_EQ(o.ids, std::vector<EntryId>{7});
  EXPECT_EQ(o.rng, 99u);
  shuffle(o, std::vector<EntryId>{}, std::nullopt);
  EXPECT_TRUE(o.ids.empty());
  EXPECT_EQ(o.rng, 99u);
}

TEST(InsertRandom, AfterTheGivenIdAndAlwaysStepping) {
  ShuffleOrder o;
  o.rng = 5;
  insert_random(o, 1, std::nullopt);
  EXPECT_EQ(o.ids, std::vector<EntryId>{1});
  EXPECT_NE(o.rng, 5u);  // stepped although only one place was possible

  for (int round = 0; round < 50; ++round) {
    ShuffleOrder p;
    p.rng = 1000 + round;
    p.ids = {1, 2, 3, 4};
    insert_random(p, 9, 4);  // after the last id it always appends
    EXPECT_EQ(p.ids.back(), 9u);
    p.ids = {1, 2, 3, 4};
    insert_random(p, 9, 2);
    const auto at = std::find(p.ids.begin(), p.ids.end(), 9) - p.ids.begin();
    EXPECT_GE(at, 2);
  }
  // Every place from just after `after` to the end turns up.
  std::set<long> places;
  ShuffleOrder q;
  q.rng = 77;
  for (int i = 0; i < 200; ++i) {
    q.ids = {1, 2, 3};
    insert_random(q, 9, 1);
    places.insert(std::find(q.ids.begin(), q.ids.end(), 9) - q.ids.begin());
  }
  EXPECT_EQ(places, (std::set<long>{1, 2, 3}));
}

TEST(RandomPlaces, DistinctPlacesOfTheWholeRange) {
  struct Row {
    const char* name;
    std::size_t size;
    std::size_t count;
    std::size_t drawn;
  };
  const Row rows[] = {
      {"a few of many", 1000, 5, 5}, {"all of them", 7, 7, 7}, {"more than there are", 4, 10, 4},
      {"one of one", 1, 1, 1},       {"none asked", 9, 0, 0},  {"none there", 0, 3, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ShuffleOrder o;
    o.rng = 4242;
    const auto places = random_places(o, row.size, row.count);
    EXPECT_EQ(places.size(), row.drawn);
    EXPECT_EQ(std::set<std::size_t>(places.begin(), places.end()).size(), places.size());
    EXPECT_TRUE(std::all_of(places.begin(), places.end(), [&](std::size_t p) { return p < row.size; }));
    ShuffleOrder again;
    again.rng = 4242;
    EXPECT_EQ(random_places(again, row.size, row.count), places);  // the seed decides
  }
}

// Each step draws from every place not yet drawn: over many seeds every
// ordered pair of four places comes up, and each place about as often first.
TEST(RandomPlaces, EveryOrderedChoiceTurnsUp) {
  std::set<std::pair<std::size_t, std::size_t>> pairs;
  std::size_t first[4] = {};
  ShuffleOrder o;
  o.rng = 99;
  constexpr int kDraws = 4000;
  for (int i = 0; i < kDraws; ++i) {
    const auto places = random_places(o, 4, 2);
    ASSERT_EQ(places.size(), 2u);
    pairs.emplace(places[0], places[1]);
    ++first[places[0]];
  }
  EXPECT_EQ(pairs.size(), 12u);
  for (const std::size_t n : first) {
    EXPECT_GT(n, kDraws / 4 - 150);
    EXPECT_LT(n, kDraws / 4 + 150);
  }
}

// The batch insertion is the single one repeated: same order, same
// generator state, whatever the length, the place of `after` and the count.
TEST(InsertRandom, AllAtOnceMatchesOneAfterAnother) {
  struct Case {
    const char* what;
    std::size_t queued;
    std::optional<EntryId> after;
    std::size_t added;
  };
  const std::vector<Case> cases = {
      {"empty order, no after", 0, std::nullopt, 7},
      {"nothing added does not step", 5, 3, 0},
      {"one added", 5, 2, 1},
      {"after the first", 10, 1, 40},
      {"after one in the middle", 10, 6, 40},
      {"after the last always appends", 10, 10, 25},
      {"an after that is not there is anywhere", 10, 99, 30},
      {"no after", 10, std::nullopt, 30},
      {"thousands behind a short order", 3, 2, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::uint64_t seed : {1ULL, 0x9E3779B97F4A7C15ULL, 123456789ULL}) {
      ShuffleOrder one;
      one.rng = seed;
      for (std::size_t i = 0; i < c.queued; ++i) one.ids.push_back(i + 1);
      ShuffleOrder all = one;
      std::vector<EntryId> added;
      for (std::size_t i = 0; i < c.added; ++i) added.push_back(1000 + i);
      for (const EntryId id : added) insert_random(one, id, c.after);
      insert_random_all(all, added, c.after);
      EXPECT_EQ(all.ids, one.ids);
      EXPECT_EQ(all.rng, one.rng);
    }
  }
}

}  // namespace
}  // namespace tavro_core::order
