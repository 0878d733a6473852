#pragma once
// The command types of the window's long-lived workers. Each worker reads one
// unbounded channel of its own type; the variant order is part of the
// protocol between the window and the workers, so add at the end only.

#include "remote/server_entry.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tavro::gui {

namespace fetch {
// The current and next songs' needs changed; the thread reads them from the
// state it shares with the window at its next idle pass.
struct NeedsChanged {};
// A cover for a song inside the song cache, asked once per path.
struct Cover {
  std::filesystem::path path;
};
// A track started: its cached file counts as just played.
struct Played {
  std::filesystem::path path;
};
struct Servers {
  std::vector<tavro_core::remote::ServerEntry> servers;
  std::vector<std::filesystem::path> roots;
};
struct SetCacheLimit {
  std::uint32_t gigabytes = 0;
};
struct ClearCache {
  std::string server;
};
struct FlushOutbox {};
struct SongSound {
  std::filesystem::path path;
};
struct Radio {
  std::filesystem::path seed;
  std::optional<std::filesystem::path> last;
  std::set<std::filesystem::path> queued;
};
struct AskEq {
  std::filesystem::path path;
};
struct ReportEqChoice {
  std::filesystem::path path;
  std::optional<std::string> preset;
  std::array<float, 10> gains{};
  float preamp = 0.0f;
};
struct ForgetEq {};
}  // namespace fetch

using FetchCommand =
    std::variant<fetch::NeedsChanged, fetch::Cover, fetch::Played, fetch::Servers, fetch::SetCacheLimit,
                 fetch::ClearCache, fetch::FlushOutbox, fetch::SongSound, fetch::Radio, fetch::AskEq,
                 fetch::ReportEqChoice, fetch::ForgetEq>;

namespace lyrics {
struct Lookup {
  bool online = false;  // the lyrics_online preference
  std::filesystem::path path;
};
struct SetOffset {
  std::filesystem::path path;
  std::int64_t offset_ms = 0;  // -60000 … 60000
};
struct ReportWrong {
  std::filesystem::path path;
};
struct SetServers {
  std::vector<tavro_core::remote::ServerEntry> servers;
};
}  // namespace lyrics

using LyricsCommand = std::variant<lyrics::Lookup, lyrics::SetOffset, lyrics::ReportWrong, lyrics::SetServers>;

namespace info {
struct Lookup {
  bool online = false;  // the info_online preference
  std::filesystem::path path;
};
// The info thread's own retry; the window never sends it.
struct Retry {};
struct SetServers {
  std::vector<tavro_core::remote::ServerEntry> servers;
};
}  // namespace info

using InfoRequest = std::variant<info::Lookup, info::Retry, info::SetServers>;

namespace library {
// The music folders; also the scan request (the same list again rescans).
struct SetRoots {
  std::vector<std::filesystem::path> roots;
};
// None: no timed rescans.
struct SetRescan {
  std::optional<std::chrono::seconds> every;
};
// Sent only by the folder watcher: one watched music folder changed.
struct FolderChanged {
  std::filesystem::path root;
};
struct SetServers {
  std::vector<tavro_core::remote::ServerEntry> servers;
};
}  // namespace library

using LibraryRequest = std::variant<library::SetRoots, library::SetRescan, library::FolderChanged, library::SetServers>;

namespace meta {
struct Tags {
  std::filesystem::path path;
};
struct Picture {
  std::filesystem::path path;
};
}  // namespace meta

using MetaRequest = std::variant<meta::Tags, meta::Picture>;

}  // namespace tavro::gui
