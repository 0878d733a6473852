#pragma once
// The document of "server.toml" read into a ServerConfig: nine top-level
// keys, each read by its section's reader; a missing one takes its default.
// The first refusal ends the reading.

#include "config/document.h"
#include "config/fields.h"
#include "config/server_config.h"

#include <array>
#include <string_view>

namespace tavro_core::config {

// The top-level keys in declared order (the members of ServerConfig).
inline constexpr std::array<std::string_view, 9> kServerConfigKeys = {
    "server", "quota", "transcode", "backup", "radio", "limits", "lookups", "users", "libraries"};

Read<std::size_t> match_server_config_field(const TomlEntry& entry);

// `root` is the parsed document (a table). A refusal carries the key path
// from the top-level key down and the position of the offending key or value.
Read<ServerConfig> visit_server_config(const TomlValue& root);

}  // namespace tavro_core::config
