#pragma once
// Playlist files (".m3u", ".m3u8", ".pls"): the name tests that the queue and
// the library scanner share.

#include <filesystem>
#include <optional>
#include <string>

namespace tavro_core::playlist {

// The text after the last "." of the path's file name, lower-cased in ASCII
// only. None when the path has no file name, the name is "..", the name has
// no "." or only a leading one (".hidden"), or the extension is not valid
// UTF-8; a name ending in "." has the empty extension. Never fails.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

// True when the lower-case extension is "m3u", "m3u8" or "pls". Looks at the
// name only; the file need not exist.
bool is_playlist_file(const std::filesystem::path& path);

}  // namespace tavro_core::playlist
