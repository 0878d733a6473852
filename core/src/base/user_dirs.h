#pragma once
// The per-user folders of the application "tavro", in the XDG layout.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavro_core::base {

struct UserDirs {
  std::filesystem::path home;
  std::filesystem::path config;  // $XDG_CONFIG_HOME/tavro or ~/.config/tavro
  std::filesystem::path data;    // $XDG_DATA_HOME/tavro or ~/.local/share/tavro
  std::filesystem::path cache;   // $XDG_CACHE_HOME/tavro or ~/.cache/tavro
  std::filesystem::path state;   // $XDG_STATE_HOME/tavro or ~/.local/state/tavro
  // XDG_MUSIC_DIR of the user's "user-dirs.dirs", as written there; absent
  // when the file or the line is missing or malformed. Not checked on disk.
  std::optional<std::filesystem::path> music;
};

// None when $HOME is unset or empty: without it there are no per-user
// folders. Relative XDG variables are ignored, as the XDG rules say.
// Reads "user-dirs.dirs"; creates nothing.
std::optional<UserDirs> user_dirs();

// The value of XDG_MUSIC_DIR in the text of a "user-dirs.dirs" file: the last
// line `XDG_MUSIC_DIR="$HOME/Path"` (joined to `home`) or
// `XDG_MUSIC_DIR="/Path"` counts; lines starting with "#" are comments.
std::optional<std::filesystem::path> music_dir_from_user_dirs(std::string_view text,
                                                               const std::filesystem::path& home);

}  // namespace tavro_core::base
