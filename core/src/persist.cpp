/*
 * Derives the places for preferences, session state, cache and music from the user directories,
 * and adapts the file helpers for saving and setting aside to this namespace's result types. The
 * path functions keep no state: each asks base::user_dirs again and returns none when that gives
 * nothing.
 */
#include "persist.h"

#include "base/user_dirs.h"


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

std::optional<std::filesystem::path> cache_folder() {
  const auto dirs = base::user_dirs();
  if (!dirs) return std::nullopt;
  return dirs->cache;
}

std::optional<std::filesystem::path> default_music_folder() {
  const auto dirs = base::user_dirs();
  if (!dirs) return std::nullopt;
  // A music folder named by the user directories is returned without a check; only the guessed
  // "Music" under home must exist. With the error_code overload a failed lookup counts as "not a
  // directory" instead of throwing.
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

ResetNotice move_aside(const std::filesystem::path& path, std::string reason) {
  // The move's own error is not reported: the caller resets either way.
  auto moved = files::move_aside_numbered(path);
  if (!moved) return {std::move(reason), std::nullopt};
  return {std::move(reason), std::move(*moved)};
}

}  // namespace tavro_core::persist
