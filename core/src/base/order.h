#pragma once
// The shuffled play order and its random-number generator (xorshift64*).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavro_core::order {

using EntryId = std::uint64_t;  // the play queue's entry id (queue::EntryId)

struct ShuffleOrder {
  // Every entry id once when freshly built; later pushes are inserted with
  // insert_random, removed ids are taken out by the player.
  std::vector<EntryId> ids;
  std::uint64_t rng = 1;  // generator state, never 0; kept so insertions continue the sequence

  friend bool operator==(const ShuffleOrder&, const ShuffleOrder&) = default;
};

// One step of the generator: advances `rng` and returns its output.
std::uint64_t next_random(ShuffleOrder& order);

// A fresh non-zero seed, different for two calls in the same clock tick.
std::uint64_t new_seed();

// Replaces the ids with a Fisher-Yates shuffle of `ids`, then swaps the
// current id (when given and present) to the front.
void shuffle(ShuffleOrder& order, std::span<const EntryId> ids, std::optional<EntryId> current);

// `count` distinct places of 0 … size - 1 (every place when there are
// fewer) in the order the first `count` steps of a Fisher-Yates pass over
// them draw them: every ordered choice is as likely as in a whole shuffle,
// and only the places the steps moved are held, so drawing a few of many
// costs the few.
std::vector<std::size_t> random_places(ShuffleOrder& order, std::size_t size, std::size_t count);

// Inserts the id at a random place after `after` (anywhere when `after` is
// absent or not in the order), the end included.
void insert_random(ShuffleOrder& order, EntryId id, std::optional<EntryId> after);

// insert_random for each id in turn, with the same `after`: the same order
// and generator state as those calls, in O((n + k) log(n + k)) rather than
// a search and a shift per id.
void insert_random_all(ShuffleOrder& order, std::span<const EntryId> ids, std::optional<EntryId> after);

}  // namespace tavro_core::order
