/*
 * Defines the payloads for pointer, keyboard and file actions on the queue, and gathers them in
 * QueueMsg. Row messages name their row by a 64-bit id rather than by a position in the list.
 * Numbers come from the table by variant index and run in several separate blocks, so they can't
 * be computed from the index.
 */
#pragma once
// Messages of one area of the window: the queue pane, its rows, drags, list keys and queue files.
// One small struct per message; the area's variant lists them in the order
// of their numbers.

#include "gui/messages/common.h"

#include <filesystem>
#include <optional>

#include <cstdint>
#include <variant>

namespace tavro::gui {
namespace msg {

struct QueueRowPressed {
  std::uint64_t id = 0;
};
// Carries its own id because the button can come up over a different row than it went down on;
// comparing it with the id of QueueRowPressed tells the two cases apart.
struct QueueRowReleased {
  std::uint64_t id = 0;
};
struct QueueRowActivated {
  std::uint64_t id = 0;
};
struct QueueDragMoved {
  Point position;
};
// Carries no position, so a handler that needs the drop point must have kept the last one from
// QueueDragMoved.
struct QueueDragReleased {};
struct QueueHover {
  bool inside = false;
};
struct QueueRowHovered {
  std::uint64_t id = 0;
};
// The id lets a handler ignore a late leave: if row 7 reports hovering before row 5 reports
// leaving, the leave for 5 need not clear 7.
struct QueueRowLeft {
  std::uint64_t id = 0;
};
struct ClearQueue {};
// Has the same two fields as KeyPressed in the window area; amount is signed, so it can carry a
// direction.
struct ListKey {
  std::uint64_t kind = 0;
  std::int64_t amount = 0;
};
struct OpenPlaylistFile {};
// The path is optional so that a choice without a file can still be reported; check it before use.
struct PlaylistFileOpened {
  std::optional<std::filesystem::path> path;
};
struct SaveQueueFile {};
struct QueueFileChosen {
  std::optional<std::filesystem::path> path;
};
struct SelectAll {};
struct UndoClear {};
struct QueueListScrolled {
  ScrollReport report;
};
struct ToggleQueueOrder {};
struct QueueHeaderClicked {
  std::uint8_t which = 0;
};
// The id comes first. Both fields are integers, so small constants given in the wrong order still
// compile.
struct PlayQueueRowNow {
  std::uint64_t id = 0;
  std::uint8_t which = 0;
};
struct ShowQueueNow {};

}  // namespace msg

using QueueMsg = std::variant<msg::QueueRowPressed, msg::QueueRowReleased, msg::QueueRowActivated, msg::QueueDragMoved, msg::QueueDragReleased, msg::QueueHover, msg::QueueRowHovered, msg::QueueRowLeft, msg::ClearQueue, msg::ListKey, msg::OpenPlaylistFile, msg::PlaylistFileOpened, msg::SaveQueueFile, msg::QueueFileChosen, msg::SelectAll, msg::UndoClear, msg::QueueListScrolled, msg::ToggleQueueOrder, msg::QueueHeaderClicked, msg::PlayQueueRowNow, msg::ShowQueueNow>;

// The message number of each alternative of QueueMsg, by index.
inline constexpr std::uint8_t kQueueMsgNumbers[] = {26, 27, 28, 62, 63, 64, 65, 66, 67, 68, 78, 79, 80, 81, 98, 99, 133, 134, 135, 136, 138};

template <>
struct AreaOf<msg::QueueRowPressed> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::QueueRowReleased> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::QueueRowActivated> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::QueueDragMoved> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::QueueDragReleased> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::QueueHover> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::QueueRowHovered> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::QueueRowLeft> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::ClearQueue> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::ListKey> {
  using type = QueueMsg;
};
// The numbers jump here: ListKey at index 9 has 68, and this one at index 10 has 78.
template <>
struct AreaOf<msg::OpenPlaylistFile> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::PlaylistFileOpened> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::SaveQueueFile> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::QueueFileChosen> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::SelectAll> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::UndoClear> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::QueueListScrolled> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::ToggleQueueOrder> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::QueueHeaderClicked> {
  using type = QueueMsg;
};
template <>
struct AreaOf<msg::PlayQueueRowNow> {
  using type = QueueMsg;
};
// Index 20 gives 138; the skipped 137 belongs to FilesFromInstance in WindowMsg.
template <>
struct AreaOf<msg::ShowQueueNow> {
  using type = QueueMsg;
};

}  // namespace tavro::gui
