/*
 * Makes and edits random orderings of entry ids. The generator's state lives in the ShuffleOrder
 * passed in, so the same state and the same calls give the same result. new_seed makes nonzero
 * starting values from per-process keys, a counter and the clock, while the shuffling, picking and
 * inserting functions take their draws from next_random and advance that state.
 */
#include "base/order.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/random.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro_core::order {
namespace {

// `b` must lie in 1 to 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// SipHash-1-3 of one 8-byte little-endian message.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::uint64_t message) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  // Each block is mixed into v3 before its round and into v0 after it.
  v3 ^= message;
  sip_round(v0, v1, v2, v3);
  v0 ^= message;
  const std::uint64_t last = std::uint64_t{8} << 56;  // message length in the top byte
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// k0 is atomic because each seed increments it; k1 is written only during construction, which the
// static in seed_keys makes thread-safe.
struct SeedKeys {
  std::atomic<std::uint64_t> k0{0};
  std::uint64_t k1 = 0;

  SeedKeys() {
    std::uint64_t keys[2] = {0, 0};
    // Without the kernel's random bytes the keys still differ per process.
    if (::getrandom(keys, sizeof keys, 0) != static_cast<ssize_t>(sizeof keys)) {
      keys[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      keys[1] = reinterpret_cast<std::uintptr_t>(this) ^ 0x9E3779B97F4A7C15ULL;
    }
    k0.store(keys[0]);
    k1 = keys[1];
  }
};

SeedKeys& seed_keys() {
  static SeedKeys keys;
  return keys;
}

}  // namespace

// An xorshift64* step. The state must not be zero: shifts and xors would keep it there and each
// draw would be 0. The multiplication scrambles the returned value, not the stored state.
std::uint64_t next_random(ShuffleOrder& order) {
  std::uint64_t s = order.rng;
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  order.rng = s;
  return s * 0x2545F4914F6CDD1DULL;
}

std::uint64_t new_seed() {
  auto& keys = seed_keys();
  // The counter gives calls within one clock tick different keys.
  const std::uint64_t k0 = keys.k0.fetch_add(1);
  const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const std::uint64_t hash = siphash13(k0, keys.k1, now);
  return hash == 0 ? 1 : hash;
}

void shuffle(ShuffleOrder& order, std::span<const EntryId> ids, std::optional<EntryId> current) {
  order.ids.assign(ids.begin(), ids.end());
  // Fisher-Yates from the back: position i - 1 gets one of the first i ids, itself included. Fewer
  // than two ids take no draw.
  for (std::size_t i = order.ids.size(); i >= 2; --i) {
    const std::size_t j = static_cast<std::size_t>(next_random(order) % i);
    std::swap(order.ids[i - 1], order.ids[j]);
  }
  if (!current) return;
  const auto found = std::find(order.ids.begin(), order.ids.end(), *current);
  // A swap moves `current` to the front without another draw; an id not in the list changes
  // nothing.
  if (found != order.ids.end()) std::iter_swap(order.ids.begin(), found);
}

// Runs the first `take` steps of a forward Fisher-Yates over 0 to size - 1 without building that
// list, so memory follows `take` and the places are distinct. With size 5, if step 0 draws j = 3
// it yields 3 and sets moved[3] = 0; if step 1 draws 3 again it yields 0.
std::vector<std::size_t> random_places(ShuffleOrder& order, std::size_t size, std::size_t count) {
  const std::size_t take = std::min(count, size);
  // Place i of the pass holds moved[i] once a step swapped it, else i.
  std::unordered_map<std::size_t, std::size_t> moved;
  moved.reserve(take);
  const auto at = [&](std::size_t i) {
    const auto it = moved.find(i);
    return it == moved.end() ? i : it->second;
  };
  std::vector<std::size_t> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    const std::size_t j = i + static_cast<std::size_t>(next_random(order) % (size - i));
    out.push_back(at(j));
    moved[j] = at(i);
  }
  return out;
}

void insert_random(ShuffleOrder& order, EntryId id, std::optional<EntryId> after) {
  std::size_t lowest = 0;
  if (after) {
    const auto found = std::find(order.ids.begin(), order.ids.end(), *after);
    if (found != order.ids.end()) lowest = static_cast<std::size_t>(found - order.ids.begin()) + 1;
  }
  const std::uint64_t x = next_random(order);
  const std::size_t n = order.ids.size();
  // The + 1 admits the end of the list and keeps the divisor above zero. With 5 ids and `after` at
  // index 1, the place is 2 to 5.
  const std::size_t at = lowest + static_cast<std::size_t>(x % (n - lowest + 1));
  order.ids.insert(order.ids.begin() + static_cast<std::ptrdiff_t>(at), id);
}

// Gives the list that insert_random called for each id in turn would give, provided `ids` does not
// contain `after`, but without shifting the tail for each insertion. For tail [x] and ids a, b
// with both places 0, b takes slot 0, a the next free slot 1, and x is left slot 2.
void insert_random_all(ShuffleOrder& order, std::span<const EntryId> ids, std::optional<EntryId> after) {
  std::size_t lowest = 0;
  if (after) {
    const auto found = std::find(order.ids.begin(), order.ids.end(), *after);
    if (found != order.ids.end()) lowest = static_cast<std::size_t>(found - order.ids.begin()) + 1;
  }
  const std::size_t kept = order.ids.size() - lowest;  // the ids after `after`, already there
  const std::size_t k = ids.size();
  // Where each insertion lands among the tail as it then stood.
  std::vector<std::size_t> place(k);
  for (std::size_t i = 0; i < k; ++i) place[i] = static_cast<std::size_t>(next_random(order) % (kept + i + 1));

  // Backwards, the last insertion holds its place in the final tail; each
  // earlier one holds the place-th slot not taken by a later one. A Fenwick
  // tree over the free slots finds that slot.
  const std::size_t slots = kept + k;
  std::vector<std::size_t> tree(slots + 1, 0);
  for (std::size_t i = 1; i <= slots; ++i) {
    tree[i] += 1;
    // i & (~i + 1) is the lowest set bit: node 6 adds its count to node 8.
    if (const std::size_t up = i + (i & (~i + 1)); up <= slots) tree[up] += tree[i];
  }
  std::size_t top = 1;
  while (top * 2 <= slots) top *= 2;
  std::vector<EntryId> tail(slots);
  std::vector<bool> taken(slots, false);
  for (std::size_t i = k; i-- > 0;) {
    // The smallest slot with place + 1 free slots up to it.
    std::size_t at = 0;
    std::size_t rest = place[i] + 1;
    // Steps over blocks holding too few free slots. The tree counts from 1, so `at` ends as the
    // wanted slot's index from 0.
    for (std::size_t step = top; step > 0; step /= 2) {
      if (at + step <= slots && tree[at + step] < rest) {
        at += step;
        rest -= tree[at];
      }
    }
    tail[at] = ids[i];
    taken[at] = true;
    for (std::size_t j = at + 1; j <= slots; j += j & (~j + 1)) tree[j] -= 1;
  }
  // Exactly `kept` slots remain free, so the old ids fill them in their former order. This must
  // precede the resize, as `old` points into the part it cuts off.
  auto old = order.ids.begin() + static_cast<std::ptrdiff_t>(lowest);
  for (std::size_t s = 0; s < slots; ++s) {
    if (!taken[s]) tail[s] = *old++;
  }
  order.ids.resize(lowest);
  order.ids.insert(order.ids.end(), tail.begin(), tail.end());
}

}  // namespace tavro_core::order
