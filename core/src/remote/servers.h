#pragma once
// The desktop's list of servers, "servers.toml" in the per-user
// configuration folder. It holds device keys, so it is written mode 0600.

#include "remote/error.h"
#include "remote/server_entry.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::remote {

inline constexpr std::string_view servers_header = "# Tavro servers. Holds device keys: keep it private.\n";

// "servers.toml" in the per-user configuration folder; none without one.
std::optional<std::filesystem::path> servers_path();

// The entries in file order, taken as they stand. A missing file is an
// empty list; an unreadable one is File, one that is no server list (bad
// TOML, an unknown or missing key, a value that is not a string) FileContent.
std::expected<std::vector<ServerEntry>, RemoteError> load_servers(const std::filesystem::path& path);

// The file's text for the list: the header, then one [[servers]] table per
// entry. FileContent (with `path`) when the writer refuses a value.
std::expected<std::string, RemoteError> servers_text(const std::filesystem::path& path,
                                                     std::span<const ServerEntry> servers);

// Replaces the file whole with the list, private to the user: its new file
// is created exclusively with mode 0600 (never through a planted file or
// link) in folders made 0700, flushed and renamed over the old one, which
// stays as it was on any failure.
std::expected<void, RemoteError> save_servers(const std::filesystem::path& path, std::span<const ServerEntry> servers);

// The name of a new entry: the address's host without port, each character
// outside letters, digits, "-", "." and "_" as "_", dots at both ends
// removed; "server" when nothing is left.
std::string name_from_address(std::string_view address);

}  // namespace tavro_core::remote
