/*
 * Carries what the library pane asks for and what background work answers, without handling
 * either. LibraryMsg gathers these structs, and dispatch() in update.cpp moves it to
 * update_library at outer index 5. Larger records travel as shared pointers to const, so copies of
 * a message share one record, which must not change once sent. Those pointers start out null in a
 * default-built message.
 */
#pragma once
// Messages of one area of the window: the library pane, its lists, stars and the library worker's answers.
// One small struct per message; the area's variant lists them in the order
// of their numbers.

#include "gui/messages/common.h"

#include <filesystem>
#include <memory>
#include <string>

#include <cstdint>
#include <variant>

namespace tavro::gui {
namespace msg {

struct PlaylistFilterChanged {
  std::string text;
};
struct SetPlaylistSort {
  bool recent = false;
};
struct GoToInLibrary {
  std::shared_ptr<const LibraryView> view;
};
// Has the same payload as LibraryRowClicked but stays a type of its own, because a row drag is
// armed by a press and moves only after the first move.
struct LibraryRowPressed {
  std::shared_ptr<const LibraryKey> key;
};
// update() checks for this type before dispatch moves the message away, and passes the result to
// refresh_listing as tags_only. Tags sent under another type would lose that distinction. The path
// says which file the tags belong to, whatever is playing when they arrive.
struct TagsArrived {
  std::filesystem::path path;
  std::shared_ptr<const tavro_core::tags::TrackTags> tags;
};
struct PictureArrived {
  std::filesystem::path path;
  std::shared_ptr<const Picture> picture;
};
struct LibrarySearchChanged {
  std::string text;
};
struct LibraryTabSelected {
  std::shared_ptr<const LibraryView> view;
};
struct LibraryBack {};
struct LibraryRowClicked {
  std::shared_ptr<const LibraryKey> key;
};
struct ClearLibrarySelection {};
struct PlaySelection {
  std::shared_ptr<const LibraryItem> item;
};
struct QueueSelection {
  std::shared_ptr<const LibraryItem> item;
};
struct Rescan {};
struct LibrarySourceSelected {
  std::shared_ptr<const LibraryScope> scope;
};
struct ScanProgress {
  std::shared_ptr<const ScanReport> progress;
};
struct LibraryResult {
  std::shared_ptr<const LibraryAnswer> result;
};
struct LibraryListScrolled {
  ScrollReport report;
};
struct ToggleStar {
  std::shared_ptr<const StarTarget> target;
};
// Names no target, unlike ToggleStar, so the song has to be found when the message is handled, not
// when it is sent.
struct ToggleStarNowPlaying {};

}  // namespace msg

using LibraryMsg = std::variant<msg::PlaylistFilterChanged, msg::SetPlaylistSort, msg::GoToInLibrary, msg::LibraryRowPressed, msg::TagsArrived, msg::PictureArrived, msg::LibrarySearchChanged, msg::LibraryTabSelected, msg::LibraryBack, msg::LibraryRowClicked, msg::ClearLibrarySelection, msg::PlaySelection, msg::QueueSelection, msg::Rescan, msg::LibrarySourceSelected, msg::ScanProgress, msg::LibraryResult, msg::LibraryListScrolled, msg::ToggleStar, msg::ToggleStarNowPlaying>;

// The message number of each alternative of LibraryMsg, by index.
inline constexpr std::uint8_t kLibraryMsgNumbers[] = {34, 35, 60, 61, 69, 70, 93, 94, 95, 96, 97, 102, 103, 112, 113, 114, 115, 132, 139, 140};

// A new message needs its place in the variant, its number at the same index and a specialization
// here. The number table takes its length from its initialiser, so a forgotten entry still
// compiles and shifts those after it: TagsArrived, at index 4, must stay paired with 69.
template <>
struct AreaOf<msg::PlaylistFilterChanged> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::SetPlaylistSort> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::GoToInLibrary> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::LibraryRowPressed> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::TagsArrived> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::PictureArrived> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::LibrarySearchChanged> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::LibraryTabSelected> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::LibraryBack> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::LibraryRowClicked> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::ClearLibrarySelection> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::PlaySelection> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::QueueSelection> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::Rescan> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::LibrarySourceSelected> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::ScanProgress> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::LibraryResult> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::LibraryListScrolled> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::ToggleStar> {
  using type = LibraryMsg;
};
template <>
struct AreaOf<msg::ToggleStarNowPlaying> {
  using type = LibraryMsg;
};

}  // namespace tavro::gui
