#pragma once
// What the list queries share for sorting and grouping: orders kept as
// index lists (the items stay where they are), and texts interned as small
// ids. Internal to the library queries.

#include "library/db/fold.h"
#include "library/db/rows.h"
#include "library/query/query.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro_core::library::query::detail {

inline constexpr std::uint32_t kNoTrackNo = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint16_t kNoYear = std::numeric_limits<std::uint16_t>::max();

inline std::string fold_opt(const std::optional<std::string>& s) { return s ? fold_key(*s) : std::string(); }

template <typename T, typename Reader, typename... Args>
Result<std::vector<T>> run_list(LibraryDb& db, std::string_view sql, Reader read, const Args&... args) {
  TAVRO_TRY(stmt, db.prepare(sql));
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
  return sql::collect<T>(*stmt, read);
}

using Order = std::vector<std::uint32_t>;

inline Order identity(std::size_t n) {
  Order order(n);
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  return order;
}

// For each place of the list sorted stably by key, the index of the item
// that belongs there. Keys are computed once per item (folds are not cheap)
// and may hold views of the items' own strings.
template <typename T, typename KeyFn>
Order sorted_order(const std::vector<T>& items, KeyFn key) {
  Order order = identity(items.size());
  if (items.size() < 2) return order;
  using Key = decltype(key(items.front()));
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(key(item));
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  return order;
}

// sorted_order(items, key) made from the sorted_order of an earlier list
// instead: `moved` gives each earlier item's index in `items` (`gone` when
// it is not there any more) and must keep their relative order, and `added`
// holds the indices of the other items. Only the added items are placed,
// each by binary search, so their keys are the only ones computed in full.
template <typename T, typename KeyFn>
Order patched_order(const std::vector<T>& items, const Order& earlier, const std::vector<std::uint32_t>& moved,
                    std::uint32_t gone, const std::vector<std::uint32_t>& added, KeyFn key) {
  Order kept;
  kept.reserve(items.size());
  for (const std::uint32_t before : earlier) {
    if (moved[before] != gone) kept.push_back(moved[before]);
  }
  using Key = decltype(key(items.front()));
  std::vector<std::pair<Key, std::uint32_t>> fresh;
  fresh.reserve(added.size());
  for (const std::uint32_t i : added) fresh.emplace_back(key(items[i]), i);
  // A stable sort's order: by key, ties by index.
  std::sort(fresh.begin(), fresh.end());
  Order out;
  out.reserve(items.size());
  auto from = kept.begin();
  for (const auto& [k, i] : fresh) {
    const auto at = std::lower_bound(from, kept.end(), i, [&](std::uint32_t place, std::uint32_t item) {
      const auto placed = key(items[place]);
      return placed < k || (!(k < placed) && place < item);
    });
    out.insert(out.end(), from, at);
    out.push_back(i);
    from = at;
  }
  out.insert(out.end(), from, kept.end());
  assert(out.size() == items.size() && "every item is moved or added");
  return out;
}

// Moves the items into `order` cycle by cycle (no second copy of a long
// list); `order` is used up.
template <typename T>
void apply_order(std::vector<T>& items, Order& order) {
  for (std::uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    T held = std::move(items[start]);
    std::uint32_t at = start;
    while (order[at] != start) {
      const std::uint32_t from = order[at];
      items[at] = std::move(items[from]);
      order[at] = at;
      at = from;
    }
    items[at] = std::move(held);
    order[at] = at;
  }
}

template <typename T, typename KeyFn>
void sort_by_key(std::vector<T>& items, KeyFn key) {
  Order order = sorted_order(items, key);
  apply_order(items, order);
}

// Copies of the first `count` items in `order`.
template <typename T>
std::vector<T> copy_in_order(const std::vector<T>& items, const Order& order,
                             std::size_t count = std::numeric_limits<std::size_t>::max()) {
  std::vector<T> out;
  out.reserve(std::min(count, order.size()));
  for (const std::uint32_t i : order) {
    if (out.size() == count) break;
    out.push_back(items[i]);
  }
  return out;
}

inline std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

inline void append_sized(std::string& key, std::string_view part) {
  const auto n = static_cast<std::uint32_t>(part.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(part);
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextIds = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

inline std::uint32_t id_of(TextIds& ids, std::string_view key) {
  auto it = ids.find(key);
  if (it != ids.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(ids.size());
  ids.emplace(std::string(key), id);
  return id;
}

}  // namespace tavro_core::library::query::detail
