#pragma once
// Checks that a ServerConfig which read cleanly also fits together.

#include "config/server_config.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::config {

inline constexpr std::size_t kMaxUsers = 10;
inline constexpr std::uint32_t kMaxStreamsPerUser = 3;
inline constexpr std::uint32_t kMaxDeviceKeysPerUser = 20;
inline constexpr std::size_t kMaxContactBytes = 200;
inline constexpr std::size_t kMaxUserNameBytes = 32;

// Every problem of the configuration, in a fixed order (server, lookups,
// users, libraries, users' library references, quota overrides, limits,
// quota, backup, upload folder); keys are dotted ("limits.streams_per_user")
// and user and library names are in single quotes. Empty when acceptable.
// Pure: the same configuration always gives the same list.
std::vector<std::string> server_config_problems(const ServerConfig& config);

// The problems joined with "; ", or nothing when there are none.
std::optional<std::string> validate_server_config(const ServerConfig& config);

// Not empty, and split at "/" or "\" only ordinary names: no drive prefix,
// no root, no ".." anywhere, no leading ".".
bool is_plain_relative_path(std::string_view path);

}  // namespace tavro_core::config
