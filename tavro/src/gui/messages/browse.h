#pragma once
// Messages of one area of the window: the folder browser, music folders and the side tabs.
// One small struct per message; the area's variant lists them in the order
// of their numbers.

#include "gui/messages/common.h"

#include <filesystem>
#include <optional>

#include <cstdint>
#include <variant>

namespace tavro::gui {
namespace msg {

struct BrowseOpenRoot {
  std::filesystem::path folder;
};
struct BrowseReadFolder {
  std::filesystem::path folder;
};
struct BrowseListScrolled {
  ScrollReport report;
};
struct BrowseRowFocused {
  std::uint64_t row = 0;
};
struct BrowseQueueAll {
  std::filesystem::path path;
};
struct BrowseAddOne {
  std::filesystem::path path;
};
struct AddMusicFolder {};
struct UseMusicFolder {
  std::optional<std::filesystem::path> folder;
};
struct RemoveMusicFolder {
  std::filesystem::path folder;
  bool confirmed = false;  // false: the window asks first
};
struct SelectTab {
  std::uint8_t tab = 0;
};

}  // namespace msg

using BrowseMsg = std::variant<msg::BrowseOpenRoot, msg::BrowseReadFolder, msg::BrowseListScrolled, msg::BrowseRowFocused, msg::BrowseQueueAll, msg::BrowseAddOne, msg::AddMusicFolder, msg::UseMusicFolder, msg::RemoveMusicFolder, msg::SelectTab>;

// The message number of each alternative of BrowseMsg, by index.
inline constexpr std::uint8_t kBrowseMsgNumbers[] = {71, 72, 73, 74, 75, 76, 77, 82, 83, 84};

template <>
struct AreaOf<msg::BrowseOpenRoot> {
  using type = BrowseMsg;
};
template <>
struct AreaOf<msg::BrowseReadFolder> {
  using type = BrowseMsg;
};
template <>
struct AreaOf<msg::BrowseListScrolled> {
  using type = BrowseMsg;
};
template <>
struct AreaOf<msg::BrowseRowFocused> {
  using type = BrowseMsg;
};
template <>
struct AreaOf<msg::BrowseQueueAll> {
  using type = BrowseMsg;
};
template <>
struct AreaOf<msg::BrowseAddOne> {
  using type = BrowseMsg;
};
template <>
struct AreaOf<msg::AddMusicFolder> {
  using type = BrowseMsg;
};
template <>
struct AreaOf<msg::UseMusicFolder> {
  using type = BrowseMsg;
};
template <>
struct AreaOf<msg::RemoveMusicFolder> {
  using type = BrowseMsg;
};
template <>
struct AreaOf<msg::SelectTab> {
  using type = BrowseMsg;
};

}  // namespace tavro::gui
