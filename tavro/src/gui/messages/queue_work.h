#pragma once
// Messages of one area of the window: answers of the window's file jobs
// (paths expanded, playlist files read and written, the media panel's cover
// file written off the window thread). Outside the numbered set, like the
// runtime's own.

#include "gui/messages/common.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tavro::gui {

struct QueuePaths;
struct QueueFileWritten;

namespace msg {

// Tracks for the queue, from a drop, a hand-over or a playlist file.
struct QueuePathsReady {
  std::shared_ptr<const QueuePaths> paths;
  std::size_t from = 0;  // the checked tracks before it were queued by earlier steps
};
// The queue written to a playlist file, or why not.
struct QueueFileSaved {
  std::shared_ptr<const QueueFileWritten> result;
};
// The cover file for the media panel was written (address present) or not.
struct CoverWritten {
  std::filesystem::path track;
  std::filesystem::path file;
  std::optional<std::string> address;
};

}  // namespace msg

using QueueWorkMsg = std::variant<msg::QueuePathsReady, msg::QueueFileSaved, msg::CoverWritten>;

inline constexpr std::uint8_t kQueueWorkMsgNumbers[] = {190, 191, 192};

template <>
struct AreaOf<msg::QueuePathsReady> {
  using type = QueueWorkMsg;
};
template <>
struct AreaOf<msg::QueueFileSaved> {
  using type = QueueWorkMsg;
};
template <>
struct AreaOf<msg::CoverWritten> {
  using type = QueueWorkMsg;
};

}  // namespace tavro::gui
