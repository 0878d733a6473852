#include "playlist.h"

#include "base/text.h"

#include <string_view>

namespace tavro_core::playlist {

std::optional<std::string> lowercase_extension(const std::filesystem::path& path) {
  // The native name as bytes: an extension that is not UTF-8 has none.
  const std::string name = path.filename().native();
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return text::ascii_lower(ext);
}

bool is_playlist_file(const std::filesystem::path& path) {
  const auto ext = lowercase_extension(path);
  return ext && (*ext == "m3u" || *ext == "m3u8" || *ext == "pls");
}

}  // namespace tavro_core::playlist
