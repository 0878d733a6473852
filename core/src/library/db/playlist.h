#pragma once
// Playlist files: ".m3u", ".m3u8" and ".pls" read into file paths, ".m3u"
// and ".m3u8" written with extended information, and the name tests that the
// queue and the library scanner share. Nothing here touches the library
// database: the reader yields plain paths and callers decide what to do with
// files that are in no library.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavro_core::playlist {

// The text after the last "." of the path's file name, lower-cased in ASCII
// only. None when the path has no file name, the name is "..", the name has
// no "." or only a leading one (".hidden"), or the extension is not valid
// UTF-8; a name ending in "." has the empty extension. Never fails.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

// True when the lower-case extension is "m3u", "m3u8" or "pls". Looks at the
// name only; the file need not exist.
bool is_playlist_file(const std::filesystem::path& path);

enum class PlaylistErrorKind {
  NotAPlaylist,  // the name's extension is none of the three; the file was not opened
  Read,          // the file could not be read
};

struct PlaylistError {
  PlaylistErrorKind kind = PlaylistErrorKind::Read;
  std::filesystem::path path;
  std::error_code error;  // Read
  friend bool operator==(const PlaylistError&, const PlaylistError&) = default;
};

// "{} is not a playlist (expected .m3u, .m3u8 or .pls)" and
// "cannot read playlist {}: {}".
std::string to_string(const PlaylistError& error);

struct PlaylistRead {
  std::vector<std::filesystem::path> paths;  // in playlist order, duplicates kept, not checked on disk
  std::uint64_t skipped = 0;                 // URLs of a scheme other than "file://"
};

// Reads a playlist whole. Once the file is read nothing fails: a UTF-8 file
// (byte-order mark or not) is read as such, any other as ISO 8859-1; lines
// that make no entry are passed over. Relative entries are joined to the
// playlist's folder (as given, not made absolute) and normalised lexically;
// "file://" URLs are percent-decoded and taken as they are.
std::expected<PlaylistRead, PlaylistError> read_playlist(const std::filesystem::path& path);

// The entry lines of M3U text: trimmed, without empty lines and lines that
// begin with "#" (directives, labels and comments).
std::vector<std::string> content_lines(std::string_view text);

// The (number, value) pairs of the "FileN=value" lines of PLS text, sorted
// stably by number.
std::vector<std::pair<std::uint32_t, std::string>> pls_file_entries(std::string_view text);

// One entry to write.
struct PlaylistItem {
  std::filesystem::path path;
  std::optional<std::string> label;
  std::optional<std::chrono::milliseconds> duration;  // only whole seconds are written
};

// The writer's failure: an I/O error with the text to show.
struct WriteError {
  std::error_code code;
  std::string message;
};

// Writes "#EXTM3U", then per item an "#EXTINF:{secs},{label}" line when it
// has a label or a duration, and its path: relative to the destination's
// folder when it lies below it. A path the reader would not read back as
// written (a leading "#", white space at either end, a line break, text that
// looks like a URL, "." or ".." components) is written as a percent-encoded
// "file://" URL instead. Only ".m3u" and ".m3u8" destinations are written;
// the file is replaced whole or not at all.
std::expected<void, WriteError> write_m3u(const std::filesystem::path& destination,
                                          std::span<const PlaylistItem> items);

// The path an entry line names, by the reader's rules; none for a URL of
// another scheme.
std::optional<std::filesystem::path> entry_path(std::string_view entry, const std::filesystem::path& folder);

// Lexical normalisation: "." dropped, ".." removing the ordinary component
// before it (or kept when there is none), the root kept, repeated and
// trailing separators gone.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

}  // namespace tavro_core::playlist
