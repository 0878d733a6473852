#pragma once
// The queue pane: header with the count and total time, the toolbar, the
// save menu, the status row and the queue's virtual rows.

#include "gui/runtime/layout.h"

#include <cstddef>

namespace tavro::gui {

struct App;
class Ui;

namespace queue_pane {

inline constexpr float kRowHeight = 26.0f;
// The save menu's name field, focused when the menu opens.
inline constexpr char kNewNameField[] = "queue-new-name";
// What Save… says on an empty queue.
inline constexpr char kNothingToSave[] = "Nothing to save: the queue is empty";

// The rows a list window builds: 6 above the first visible row, 12 beyond
// the last, never past the ends.
struct RowWindow {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
};
RowWindow row_window(std::size_t rows, float scroll_y, float viewport_height);

void view(const App& app, Ui& ui, Rect rect);

}  // namespace queue_pane

}  // namespace tavro::gui
