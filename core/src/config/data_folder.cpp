/*
 * Picks the server's data folder by path arithmetic alone, a configured one first.
 */
#include "config/data_folder.h"

#include "base/user_dirs.h"

namespace tavro_core::config {

std::optional<std::filesystem::path> server_data_folder(const ServerConfig& config,
                                                        const std::filesystem::path& config_path) {
  if (config.server.data_dir) {
    const auto& dir = *config.server.data_dir;
    if (dir.is_absolute()) return dir;
    const auto folder = config_path.parent_path();
    // A config path of just "server.toml" has an empty parent, so the relative folder stays
    // relative.
    return folder.empty() ? dir : folder / dir;
  }
  auto dirs = base::user_dirs();
  if (!dirs) return std::nullopt;
  return dirs->data / "server";
}

}  // namespace tavro_core::config
