#pragma once
// Readers of the accounts, libraries and upload quota of "server.toml": the
// arrays of tables `users` and `libraries` and the table `quota`. Reading
// checks kinds only; how entries relate is validation's work.

#include "config/document.h"
#include "config/fields.h"
#include "config/server_config.h"

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::config {

inline constexpr std::array<std::string_view, 4> kUserKeys = {"name", "admin", "shared_libraries",
                                                              "upload_library"};
inline constexpr std::array<std::string_view, 4> kLibraryKeys = {"id", "path", "owner", "shared"};
inline constexpr std::array<std::string_view, 4> kQuotaKeys = {"default_user_bytes", "max_single_upload_bytes",
                                                               "upload_dir", "overrides"};

Read<std::size_t> match_user_field(const TomlEntry& entry);
Read<std::size_t> match_library_field(const TomlEntry& entry);
Read<std::size_t> match_quota_field(const TomlEntry& entry);

// The value of `users` (an array of tables), entries in file order; `name`
// is required.
Read<std::vector<UserConfig>> visit_user(const TomlValue& value);
// The value of `libraries`; `id` and then `path` are required.
Read<std::vector<LibraryConfig>> visit_library(const TomlValue& value);
Read<QuotaConfig> visit_quota(const TomlValue& value);
// A table of user names to bytes; any key is a name.
Read<std::map<std::string, std::uint64_t>> visit_quota_overrides(const TomlValue& value);

// The quota of an empty file: 10 GiB each, 1 GiB per upload, "uploads".
QuotaConfig default_quota();

}  // namespace tavro_core::config
