#pragma once
// Messages of one area of the window: context menus and what their entries do.
// One small struct per message; the area's variant lists them in the order
// of their numbers.

#include "gui/messages/common.h"

#include <filesystem>
#include <memory>
#include <vector>

#include <cstdint>
#include <variant>

namespace tavro::gui {
namespace msg {

struct LibraryRowMenu {
  std::shared_ptr<const LibraryKey> key;
};
struct QueueRowMenu {
  std::uint64_t id = 0;
};
struct MenuEntryChosen {
  BoxedMessage entry;
};
struct CloseMenus {};
struct Escape {};
struct PlayNextFromLibrary {
  std::shared_ptr<const LibraryItem> item;
};
struct PlayNextFromQueue {
  std::vector<std::uint64_t> ids;
};
struct RemoveFromQueue {
  std::vector<std::uint64_t> ids;
};
struct ShowInFolder {
  std::filesystem::path path;
};

}  // namespace msg

using MenuMsg = std::variant<msg::LibraryRowMenu, msg::QueueRowMenu, msg::MenuEntryChosen, msg::CloseMenus, msg::Escape, msg::PlayNextFromLibrary, msg::PlayNextFromQueue, msg::RemoveFromQueue, msg::ShowInFolder>;

// The message number of each alternative of MenuMsg, by index.
inline constexpr std::uint8_t kMenuMsgNumbers[] = {51, 52, 53, 54, 55, 56, 57, 58, 59};

template <>
struct AreaOf<msg::LibraryRowMenu> {
  using type = MenuMsg;
};
template <>
struct AreaOf<msg::QueueRowMenu> {
  using type = MenuMsg;
};
template <>
struct AreaOf<msg::MenuEntryChosen> {
  using type = MenuMsg;
};
template <>
struct AreaOf<msg::CloseMenus> {
  using type = MenuMsg;
};
template <>
struct AreaOf<msg::Escape> {
  using type = MenuMsg;
};
template <>
struct AreaOf<msg::PlayNextFromLibrary> {
  using type = MenuMsg;
};
template <>
struct AreaOf<msg::PlayNextFromQueue> {
  using type = MenuMsg;
};
template <>
struct AreaOf<msg::RemoveFromQueue> {
  using type = MenuMsg;
};
template <>
struct AreaOf<msg::ShowInFolder> {
  using type = MenuMsg;
};

}  // namespace tavro::gui
