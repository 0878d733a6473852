#pragma once
// The questions the server asks of its configuration: who a user is, which
// libraries they see, their upload quota and where their uploads go. The
// data folder is config::server_data_folder (data_folder.h). Pure functions;
// names compare byte for byte. Pointers point into `config` and live as long
// as it does.

#include "config/server_config.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavro_core::config {

// The first entry of `users` with exactly that name, or null.
const UserConfig* find_user(const ServerConfig& config, std::string_view name);

// The libraries the user owns and the shared ones named in their
// shared_libraries, in file order, each once. For an unknown name only the
// libraries whose owner is that name.
std::vector<const LibraryConfig*> libraries_visible_to(const ServerConfig& config, std::string_view name);

// The override for the name, else quota.default_user_bytes; the user need not exist.
std::uint64_t quota_of(const ServerConfig& config, std::string_view name);

// The library that receives the user's uploads: their upload_library when
// they own it (no fallback when they do not), else the first library they
// own; null for an unknown user or one without such a library.
const LibraryConfig* upload_library_of(const ServerConfig& config, std::string_view name);

}  // namespace tavro_core::config
