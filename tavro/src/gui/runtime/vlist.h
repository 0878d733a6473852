#pragma once
// The one rule every virtual list uses to move its keyboard cursor over rows
// that can take it (section headers cannot).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tavro::gui::vlist {

struct Movement {
  enum class Kind : std::uint8_t { Lines, Pages, First, Last };
  Kind kind = Kind::Lines;
  std::int64_t count = 0;       // Lines: −1 or +1; Pages: signed pages
  std::size_t rows_per_page = 0;  // Pages
};

std::optional<std::size_t> move_cursor(std::span<const bool> selectable, std::optional<std::size_t> cursor,
                                       Movement movement);

}  // namespace tavro::gui::vlist
