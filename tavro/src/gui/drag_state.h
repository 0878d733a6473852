#pragma once
// The drags under way; each part is absent while its drag is not. The loop
// installs a drag's mapper only while its part is present.

#include <cstdint>
#include <optional>

namespace tavro::gui {

// A drag of queue or library rows towards the queue: armed by a press,
// moving after the first move.
struct RowDrag {
  bool moving = false;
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
