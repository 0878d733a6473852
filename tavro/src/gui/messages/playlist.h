/*
 * Defines the payloads for playlist actions, file choices and name entry, and gathers them in
 * PlaylistMsg. Requests mostly carry a playlist number, while the answers to file choices carry
 * paths. The variant and the number table are read by the same index, so an entry added to or
 * moved in one must be added or moved in the other.
 */
#pragma once
// Messages of one area of the window: playlists, their prompts and the queue's save menu.
// One small struct per message; the area's variant lists them in the order
// of their numbers.

#include "gui/messages/common.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cstdint>
#include <variant>

namespace tavro::gui {
namespace msg {

// The number defaults to 0, and the struct cannot tell a forgotten number from a real 0.
struct ConfirmReplaceQueue {
  std::int64_t playlist = 0;
};
struct PlayPlaylist {
  std::int64_t playlist = 0;
};
struct SaveQueueToPlaylist {
  std::int64_t playlist = 0;
};
struct AskPlaylistName {
  std::int64_t playlist = 0;
};
struct ImportPlaylists {};
// There is no optional here, so a choice that yields no files can only show as an empty list.
struct PlaylistsImported {
  std::vector<std::filesystem::path> files;
};
struct RenamePlaylist {
  std::int64_t playlist = 0;
};
struct DeletePlaylist {
  std::int64_t playlist = 0;
};
struct ExportPlaylist {
  std::int64_t playlist = 0;
};
// The playlist number travels with the answer, so the handler need not remember which export asked
// for the path. An unset path is distinct from an empty one.
struct ExportDestinationPicked {
  std::optional<std::filesystem::path> path;
  std::int64_t playlist = 0;
};
struct ShowPlaylistChoices {
  std::vector<std::filesystem::path> tracks;
};
// An unset playlist differs from playlist 0, so test the optional itself and not its value. The
// paths are held by value, so copying the message copies the whole list.
struct AddToPlaylist {
  std::optional<std::int64_t> playlist;
  std::vector<std::filesystem::path> tracks;
};
struct RemoveFromPlaylist {
  std::shared_ptr<const LibraryKey> key;
};
struct DialogTextChanged {
  std::string text;
};
// Has no text of its own; the handler needs what an earlier DialogTextChanged delivered.
struct DialogSubmit {};
struct ToggleSaveMenu {};
struct NewPlaylistNameChanged {
  std::string text;
};
// Like DialogSubmit, it carries no name; NewPlaylistNameChanged is the message that does.
struct SaveAsNewPlaylist {};
struct SaveToQueuePlaylist {};

}  // namespace msg

using PlaylistMsg = std::variant<msg::ConfirmReplaceQueue, msg::PlayPlaylist, msg::SaveQueueToPlaylist, msg::AskPlaylistName, msg::ImportPlaylists, msg::PlaylistsImported, msg::RenamePlaylist, msg::DeletePlaylist, msg::ExportPlaylist, msg::ExportDestinationPicked, msg::ShowPlaylistChoices, msg::AddToPlaylist, msg::RemoveFromPlaylist, msg::DialogTextChanged, msg::DialogSubmit, msg::ToggleSaveMenu, msg::NewPlaylistNameChanged, msg::SaveAsNewPlaylist, msg::SaveToQueuePlaylist>;

// The message number of each alternative of PlaylistMsg, by index.
inline constexpr std::uint8_t kPlaylistMsgNumbers[] = {30, 31, 32, 33, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50};

template <>
struct AreaOf<msg::ConfirmReplaceQueue> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::PlayPlaylist> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::SaveQueueToPlaylist> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::AskPlaylistName> {
  using type = PlaylistMsg;
};
// The numbers are not simply 30 plus the index: AskPlaylistName at index 3 has 33, but
// ImportPlaylists at index 4 has 36.
template <>
struct AreaOf<msg::ImportPlaylists> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::PlaylistsImported> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::RenamePlaylist> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::DeletePlaylist> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::ExportPlaylist> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::ExportDestinationPicked> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::ShowPlaylistChoices> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::AddToPlaylist> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::RemoveFromPlaylist> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::DialogTextChanged> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::DialogSubmit> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::ToggleSaveMenu> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::NewPlaylistNameChanged> {
  using type = PlaylistMsg;
};
template <>
struct AreaOf<msg::SaveAsNewPlaylist> {
  using type = PlaylistMsg;
};
// Index 18, the last one, gives number 50.
template <>
struct AreaOf<msg::SaveToQueuePlaylist> {
  using type = PlaylistMsg;
};

}  // namespace tavro::gui
