#pragma once
// Messages of one area of the window: the window's own life: ticks, window events, status line, keys, files from outside.
// One small struct per message; the area's variant lists them in the order
// of their numbers.

#include "gui/messages/common.h"
#include "gui/messages/hand_over_receipt.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cstdint>
#include <variant>

namespace tavro::gui {
namespace msg {

struct Tick {};
struct WindowOpened {
  std::optional<std::uint32_t> window_id;
};
struct WindowReady {
  NativeHandle handle;
};
struct WindowMonitorSize {
  std::uint32_t window_id = 0;
  std::optional<Size> size;
};
struct WindowResized {
  Size size;
};
struct WindowMoved {
  Point position;
};
struct CloseRequested {};
struct Status {
  std::string text;
  // With no file dialog to show: the window's own prompt asks for the path.
  std::shared_ptr<const PathPrompt> path_prompt;

  Status() = default;
  Status(std::string shown, std::shared_ptr<const PathPrompt> prompt = nullptr)
      : text(std::move(shown)), path_prompt(std::move(prompt)) {}
};
struct DismissStatus {};
struct FilesDropped {
  std::filesystem::path path;
};
struct FilesHovered {
  bool hovering = false;
};
struct Ignore {};
struct ModifiersChanged {
  std::uint32_t bits = 0;
};
struct KeyPressed {
  std::uint64_t kind = 0;
  std::int64_t amount = 0;
  std::optional<BoxedMessage> shortcut;
};
struct FilesFromInstance {
  std::optional<std::vector<std::filesystem::path>> paths;
  HandOverReceipt receipt;  // taken by the window that keeps the request
};

}  // namespace msg

using WindowMsg = std::variant<msg::Tick, msg::WindowOpened, msg::WindowReady, msg::WindowMonitorSize, msg::WindowResized, msg::WindowMoved, msg::CloseRequested, msg::Status, msg::DismissStatus, msg::FilesDropped, msg::FilesHovered, msg::Ignore, msg::ModifiersChanged, msg::KeyPressed, msg::FilesFromInstance>;

// The message number of each alternative of WindowMsg, by index.
inline constexpr std::uint8_t kWindowMsgNumbers[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 29, 100, 101, 137};

template <>
struct AreaOf<msg::Tick> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::WindowOpened> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::WindowReady> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::WindowMonitorSize> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::WindowResized> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::WindowMoved> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::CloseRequested> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::Status> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::DismissStatus> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::FilesDropped> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::FilesHovered> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::Ignore> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::ModifiersChanged> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::KeyPressed> {
  using type = WindowMsg;
};
template <>
struct AreaOf<msg::FilesFromInstance> {
  using type = WindowMsg;
};

}  // namespace tavro::gui
