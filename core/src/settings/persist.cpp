#include "settings/persist.h"

#include "base/user_dirs.h"

#include <string>

namespace tavro_core::persist {

std::optional<std::filesystem::path> prefs_path() {
  const auto dirs = base::user_dirs();
  if (!dirs) return std::nullopt;
  return dirs->config / "config.toml";
}

std::optional<std::filesystem::path> session_path() {
  const auto dirs = base::user_dirs();
  if (!dirs) return std::nullopt;
  return dirs->state / "state.toml";
}

std::optional<std::filesystem::path> old_session_path() {
  const auto dirs = base::user_dirs();
  if (!dirs) return std::nullopt;
  return dirs->config / "state.toml";
}

std::optional<std::filesystem::path> cache_folder() {
  const auto dirs = base::user_dirs();
  if (!dirs) return std::nullopt;
  return dirs->cache;
}

std::optional<std::filesystem::path> default_music_folder() {
  const auto dirs = base::user_dirs();
  if (!dirs) return std::nullopt;
  if (dirs->music) return dirs->music;
  auto music = dirs->home / "Music";
  std::error_code ec;
  if (std::filesystem::is_directory(music, ec)) return music;
  return std::nullopt;
}

std::expected<void, std::error_code> write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                      const files::WriteOptions& options) {
  if (auto ec = files::write_atomically(path, bytes, options)) return std::unexpected(ec);
  return {};
}

std::error_code move_old_session(const std::filesystem::path& old_path, const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (old_path.lexically_normal() == path.lexically_normal()) return {};
  const auto shape = fs::symlink_status(old_path, ec).type();
  // A link (a session kept with the user's other dotfiles, say) moves what it
  // leads to: the link itself could not be read where it lands when it is
  // relative. Its target is left as it is.
  const bool link = shape == fs::file_type::symlink;
  if (link) {
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return {};
    const auto target = fs::status(old_path, ec).type();
    if (target == fs::file_type::not_found) return std::make_error_code(std::errc::no_such_file_or_directory);
    if (target != fs::file_type::regular) return {};
  } else if (shape != fs::file_type::regular) {
    return {};
  }
  if (auto made = files::create_folders(path.parent_path())) return made;
  if (!link) {
    auto moved = files::rename_no_replace(old_path, path);
    if (moved == std::errc::file_exists) return {};  // the new one wins; the old stays as it is
    if (moved != std::errc::cross_device_link) return moved;
  }
  // Another file system, or a link: a copy beside the target first, put in
  // place only where nothing is, and only then the old one goes.
  std::string bytes;
  if (auto read = files::read_file(old_path, bytes)) return read;
  const fs::path copy = files::with_suffix(path, ".moving");
  if (auto written = files::write_atomically(copy, bytes)) return written;
  if (auto placed = files::rename_no_replace(copy, path)) {
    fs::remove(copy, ec);
    return placed == std::errc::file_exists ? std::error_code{} : placed;
  }
  fs::remove(old_path, ec);
  return {};
}

ResetNotice move_aside(const std::filesystem::path& path, std::string reason) {
  // The move's own error is not reported: the caller resets either way.
  auto moved = files::move_aside_numbered(path);
  if (!moved) return {std::move(reason), std::nullopt};
  return {std::move(reason), std::move(*moved)};
}

}  // namespace tavro_core::persist
