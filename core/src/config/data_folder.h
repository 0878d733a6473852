#pragma once

#include "config/server_config.h"

#include <filesystem>
#include <optional>

namespace tavro_core::config {

// The server's data folder: [server] data_dir (a relative one taken from the
// configuration file's folder), else the per-user data folder's "server".
// None only without either. Creates nothing.
std::optional<std::filesystem::path> server_data_folder(const ServerConfig& config,
                                                        const std::filesystem::path& config_path);

}  // namespace tavro_core::config
