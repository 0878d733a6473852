#include "base/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tavro_core::base {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME")) {
    if (*home != '\0') return std::filesystem::path(home);
    return std::nullopt;
  }
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path base_or(const char* var, const std::filesystem::path& home, const char* fallback) {
  if (auto p = env_path(var)) return *p;
  return home / fallback;
}

}  // namespace

std::optional<UserDirs> user_dirs() {
  const auto home = home_folder();
  if (!home) return std::nullopt;
  UserDirs dirs;
  dirs.home = *home;
  dirs.config = base_or("XDG_CONFIG_HOME", *home, ".config") / "tavro";
  dirs.data = base_or("XDG_DATA_HOME", *home, ".local/share") / "tavro";
  dirs.cache = base_or("XDG_CACHE_HOME", *home, ".cache") / "tavro";
  dirs.state = base_or("XDG_STATE_HOME", *home, ".local/state") / "tavro";
  dirs.music = env_path("XDG_MUSIC_DIR");
  return dirs;
}

}  // namespace tavro_core::base
