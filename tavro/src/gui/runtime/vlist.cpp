/*
 * Lands a list cursor by scanning a row mask for true entries in one direction from a start index;
 * when none is found there, a line move keeps the old cursor and a page move searches the other
 * way.
 */
#include "gui/runtime/vlist.h"

#include <algorithm>

namespace tavro::gui::vlist {

namespace {

using Index = std::int64_t;

std::optional<std::size_t> walk(std::span<const bool> rows, Index from, Index step) {
  const Index n = static_cast<Index>(rows.size());
  for (Index i = from; i >= 0 && i < n; i += step) {
    if (rows[static_cast<std::size_t>(i)]) return static_cast<std::size_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> move_cursor(std::span<const bool> rows, std::optional<std::size_t> cursor,
                                       Movement movement) {
  const Index n = static_cast<Index>(rows.size());
  if (n == 0) return std::nullopt;
  const auto first = walk(rows, 0, 1);
  const auto last = walk(rows, n - 1, -1);
  switch (movement.kind) {
    case Movement::Kind::First: return first;
    case Movement::Kind::Last: return last;
    case Movement::Kind::Lines:
    case Movement::Kind::Pages: break;
  }
  if (!cursor) return movement.count < 0 ? last : first;
  const Index c = static_cast<Index>(*cursor);
  const Index dir = movement.count < 0 ? -1 : 1;
  if (movement.kind == Movement::Kind::Lines) {
    // With rows {true, false, true}, cursor 0 and count 1, the walk starts at row 1, passes over
    // it and returns 2.
    if (auto hit = walk(rows, c + movement.count, dir)) return hit;
    return cursor;
  }
  // Ten rows, cursor 7 and one page of 5 give 12, clamped to 9; if row 9 cannot take the cursor,
  // the walk back tries 8.
  const Index target =
      std::clamp<Index>(c + movement.count * static_cast<Index>(movement.rows_per_page), 0, n - 1);
  if (auto hit = walk(rows, target, dir)) return hit;
  return walk(rows, target, -dir);
}

}  // namespace tavro::gui::vlist
