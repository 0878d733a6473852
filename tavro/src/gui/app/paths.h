#pragma once
// Paths as the window compares and names them, and the cover file it hands
// to the desktop's media panel.

#include "player/player.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavro::gui {

struct App;
struct Picture;
struct Task;
namespace msg {
struct CoverWritten;
}

// Component by component: a trailing "/" and inner "." do not count.
bool path_eq(const std::filesystem::path& a, const std::filesystem::path& b);
// path_in_folder is in gui/workers/frame.h.
// The file name without its last extension, as text: a name without a dot,
// with only a leading dot, or "..", stays whole; none without a file name.
std::optional<std::string> path_stem_text(const std::filesystem::path& path);
// The display title of a track: "artist — title" from the tag cache, then
// from the library index, else the file name without its extension.
std::string path_title(App& app, const std::filesystem::path& path);
// "artist — title" or the title from the tag cache, else the file name.
std::string song_label(const App& app, const std::filesystem::path& path);

// The path with ".m3u8" appended unless its extension is "m3u" or "m3u8"
// (any ASCII case).
std::filesystem::path ensure_m3u8_extension(std::filesystem::path path);

// When the queue is empty and the path names a playlist file, the queue
// takes the file's stem as its name and loses its playlist link.
void name_queue_after_playlist(App& app, const std::filesystem::path& path);

// With the window's id: leave the minimised state, then take the keyboard
// focus; nothing without one.
Task bring_to_front(std::optional<std::uint32_t> window_id);

// The entry before which "Play next" inserts, the ids in `leave_out`
// passed over; none: append.
std::optional<tavro_core::queue::EntryId> play_next_anchor(const tavro_core::player::Player& player,
                                                           std::span<const tavro_core::queue::EntryId> leave_out);

// FNV-1a, 64 bits, over the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// "cover-{hash:016x}.png" for "image/png", else ".jpg".
std::string cover_file_name(const std::filesystem::path& track, std::string_view mime);
// "file://" and the path, each byte other than ASCII letters, digits and
// - . _ ~ / : percent-encoded.
std::string file_address(const std::filesystem::path& file);

// The address of a file holding the track's cover for the media panel.
// A cover read from a file is that file. Otherwise the cover goes to the
// cache folder: the address is known at once and `write` (a job) writes the
// file and removes the one written before, unless that file is already the
// one. No address without a cache folder.
struct CoverPlan {
  std::optional<std::string> address;
  std::optional<std::filesystem::path> file;  // the new cover_file
};
CoverPlan cover_address(const App& app, const std::filesystem::path& track, const Picture& picture);
// Applies the plan: a file that is there gives its address at once;
// otherwise the address is cleared and the job returned writes the bytes,
// answering with msg::CoverWritten.
Task apply_cover(App& app, const std::filesystem::path& track, const Picture& picture);
// A written cover becomes `cover_file` and, for the playing song, the
// address; the job returned removes the file it replaced. A failed write
// changes nothing.
Task cover_written(App& app, msg::CoverWritten&& written);
// Writes the bytes into `file` (its folder created 0700) and then removes
// `previous`; false when the file could not be written.
bool write_cover_file(const std::filesystem::path& file, std::string_view bytes,
                      const std::optional<std::filesystem::path>& previous);

}  // namespace tavro::gui
