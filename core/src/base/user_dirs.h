#pragma once
// The per-user folders of the application "tavro", in the XDG layout.

#include <filesystem>
#include <optional>

namespace tavro_core::base {

struct UserDirs {
  std::filesystem::path home;
  std::filesystem::path config;  // $XDG_CONFIG_HOME/tavro or ~/.config/tavro
  std::filesystem::path data;    // $XDG_DATA_HOME/tavro or ~/.local/share/tavro
  std::filesystem::path cache;   // $XDG_CACHE_HOME/tavro or ~/.cache/tavro
  std::filesystem::path state;   // $XDG_STATE_HOME/tavro or ~/.local/state/tavro
  std::optional<std::filesystem::path> music;  // XDG_MUSIC_DIR when the user set one
};

// None when no home folder is known ($HOME unset or empty and no passwd
// entry). Relative XDG variables are ignored, as the XDG rules say. Creates
// nothing.
std::optional<UserDirs> user_dirs();

}  // namespace tavro_core::base
