#pragma once
// The drags under way; each part is absent while its drag is not. The loop
// installs a drag's mapper only while its part is present.

#include "gui/app/library_types.h"
#include "gui/messages/common.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace tavro::gui {

// A drag of queue or library rows towards the queue: armed by a press,
// moving once the pointer went more than 6 pixels from where it started.
struct RowDrag {
  bool moving = false;
  std::optional<std::uint64_t> target;  // the queue entry the drop goes above; none: the end
  // Queue entry ids in queue order, or what a library row stands for.
  std::variant<std::vector<std::uint64_t>, LibraryItem> source;
  std::size_t count = 0;       // songs carried, once moving
  std::optional<Point> start;  // the first position reported
  bool over_queue = true;
};

struct HeightDrag {
  float start_height = 0.0f;
  std::optional<float> origin_y;  // set by the first move
};

struct SplitDrag {
  std::uint8_t which = 0;  // 0 bottom panel height, 1 visual share of the card, 2 lyrics/info split
  float start_value = 0.0f;
  std::optional<float> origin;  // set by the first move
};

struct DragState {
  std::optional<RowDrag> rows;
  std::optional<HeightDrag> visual_height;
  std::optional<SplitDrag> split;
  bool card_split = false;
};

}  // namespace tavro::gui
