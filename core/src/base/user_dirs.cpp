/*
 * Works out the program's per-user folders from HOME and the XDG variables, and finds the music
 * folder in the text of "user-dirs.dirs". An XDG variable counts only when it holds an absolute
 * path; otherwise a fixed path below HOME takes its place. The parser works on text alone, so
 * user_dirs does the reading and hands it the text with the home folder.
 */
#include "base/user_dirs.h"

#include "base/files.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace tavro_core::base {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> absolute_env(const char* name) {
  auto p = env_path(name);
  if (!p || !p->is_absolute()) return std::nullopt;
  return p;
}

std::filesystem::path base_or(const char* var, const std::filesystem::path& home, const char* fallback) {
  if (auto p = absolute_env(var)) return *p;
  return home / fallback;
}

// The text between the double quotes of a shell word, with backslash escapes
// undone; none when the closing quote is missing or text follows it.
std::optional<std::string> unquote(std::string_view word) {
  if (word.empty() || word.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '\\' && i + 1 < word.size()) {
      // The escaped character is taken as it is, so \" adds a quote without ending the word. A
      // backslash at the very end has nothing to escape and is kept as text.
      out += word[++i];
    } else if (c == '"') {
      const auto rest = word.substr(i + 1);
      // "\r" is let through because lines are split at "\n" only, so a file with CRLF line ends
      // still parses.
      if (rest.find_first_not_of(" \t\r") != std::string_view::npos) return std::nullopt;
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> music_dir_from_user_dirs(std::string_view text,
                                                               const std::filesystem::path& home) {
  constexpr std::string_view key = "XDG_MUSIC_DIR=";
  std::optional<std::filesystem::path> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline the text is used up. Here end + 1 would wrap to 0 and read the same line
    // forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (line.front() == '#' || !line.starts_with(key)) continue;
    const auto value = unquote(line.substr(key.size()));
    if (!value) continue;
    // A later line wins, as when the shell sources the file.
    std::string_view v = *value;
    if (v == "$HOME" || v.starts_with("$HOME/")) {
      // "$HOME/Music" becomes "/Music", then "Music". The slashes must go, since joining an
      // absolute path would drop `home`.
      v.remove_prefix(5);
      while (v.starts_with('/')) v.remove_prefix(1);
      found = v.empty() ? home : home / v;
    } else if (v.starts_with('/')) {
      found = std::filesystem::path(v);
    }
  }
  return found;
}

std::optional<UserDirs> user_dirs() {
  const auto home = env_path("HOME");
  if (!home) return std::nullopt;
  UserDirs dirs;
  dirs.home = *home;
  const auto config_base = base_or("XDG_CONFIG_HOME", *home, ".config");
  dirs.config = config_base / "tavro";
  dirs.data = base_or("XDG_DATA_HOME", *home, ".local/share") / "tavro";
  dirs.cache = base_or("XDG_CACHE_HOME", *home, ".cache") / "tavro";
  dirs.state = base_or("XDG_STATE_HOME", *home, ".local/state") / "tavro";
  std::string text;
  if (!files::read_file(config_base / "user-dirs.dirs", text)) {
    dirs.music = music_dir_from_user_dirs(text, *home);
  }
  return dirs;
}

}  // namespace tavro_core::base
