/*
 * Defines the payloads for uploads, server setup, syncing and downloads, and gathers them in
 * ServerMsg. Larger records travel as shared pointers to const, so copying a message shares the
 * record and no handler can change it through the pointer. Typed text arrives in messages of its
 * own, while the commands that follow, such as ConnectServer, carry nothing. A handler must
 * therefore keep the latest text until the command comes.
 */
#pragma once
// Messages of one area of the window: remote servers, uploads and song downloads.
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

struct UploadSelection {
  std::shared_ptr<const LibraryItem> item;
};
// The record type has a different name because UploadProgress inside this struct means the message
// itself.
struct UploadProgress {
  std::shared_ptr<const UploadProgressRecord> progress;
};
struct UploadFinished {
  std::shared_ptr<const UploadOutcome> result;
};
struct StopUpload {};
struct PickUploadFiles {};
struct PickUploadFolder {};
// Holds only paths, with no sign of whether files or a folder were asked for; a handler that cares
// must look at the paths.
struct UploadPicked {
  std::vector<std::filesystem::path> paths;
};
struct ServerAddressChanged {
  std::string text;
};
struct DeviceKeyChanged {
  std::string text;
};
struct ServerNameChanged {
  std::string text;
};
struct RenameServer {};
struct ToggleServerAddress {};
struct ConnectServer {};
// Success and failure share this message. The error is a plain string, not an optional as in
// SongDownloaded, so no error can only show as empty text.
struct ServerConnected {
  std::shared_ptr<const ServerEntry> server;
  std::string error;
};
struct SyncNow {};
struct RemoveServer {};
struct ServersSynced {
  std::shared_ptr<const ServerSyncReport> report;
};
// The path names the song in both outcomes; a set error, even an empty one, differs from no error.
struct SongDownloaded {
  std::filesystem::path path;
  std::optional<std::string> error;
};
struct SongUnavailable {
  std::filesystem::path path;
  std::string reason;
};
struct CoverDownloaded {
  std::filesystem::path path;
};
// Needs 64 bits, since a 32-bit count of bytes would wrap at 4 GiB.
struct CacheSize {
  std::uint64_t bytes = 0;
};

}  // namespace msg

using ServerMsg = std::variant<msg::UploadSelection, msg::UploadProgress, msg::UploadFinished, msg::StopUpload, msg::PickUploadFiles, msg::PickUploadFolder, msg::UploadPicked, msg::ServerAddressChanged, msg::DeviceKeyChanged, msg::ServerNameChanged, msg::RenameServer, msg::ToggleServerAddress, msg::ConnectServer, msg::ServerConnected, msg::SyncNow, msg::RemoveServer, msg::ServersSynced, msg::SongDownloaded, msg::SongUnavailable, msg::CoverDownloaded, msg::CacheSize>;

// The message number of each alternative of ServerMsg, by index.
inline constexpr std::uint8_t kServerMsgNumbers[] = {104, 105, 106, 108, 109, 110, 111, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129};

template <>
struct AreaOf<msg::UploadSelection> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::UploadProgress> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::UploadFinished> {
  using type = ServerMsg;
};
// Index 3 gives 108, not 107: that number belongs to LevelsProgress in SettingsMsg.
template <>
struct AreaOf<msg::StopUpload> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::PickUploadFiles> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::PickUploadFolder> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::UploadPicked> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::ServerAddressChanged> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::DeviceKeyChanged> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::ServerNameChanged> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::RenameServer> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::ToggleServerAddress> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::ConnectServer> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::ServerConnected> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::SyncNow> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::RemoveServer> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::ServersSynced> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::SongDownloaded> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::SongUnavailable> {
  using type = ServerMsg;
};
template <>
struct AreaOf<msg::CoverDownloaded> {
  using type = ServerMsg;
};
// Index 20, the last one, gives number 129.
template <>
struct AreaOf<msg::CacheSize> {
  using type = ServerMsg;
};

}  // namespace tavro::gui
