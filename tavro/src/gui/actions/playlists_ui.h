#pragma once
// Playlists from the window: each operation works on the library pane's own
// connection and answers with a value or the error's display text. The
// writing ones see every library while they write and reload the pane after
// the write, whether it worked or not. With no database they answer
// "no library index" (the header and choices answer nothing).

#include "library/db/playlist.h"

#include <cstdint>
#include <mutex>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro_core::library {
struct Playlist;
}

namespace tavro::gui {

struct App;
struct LibraryKey;

namespace library_pane {

using Files = std::span<const std::filesystem::path>;

// The playlist's name and details; none without a database, for an unknown
// playlist or on a failure.
std::optional<tavro_core::library::Playlist> load_playlist_header(App& app, std::int64_t id);

// The playlist's entries become the files that are in the index; the number
// of files left out.
std::expected<std::uint64_t, std::string> save_into_playlist(App& app, std::int64_t id, Files files);
// Appends the files that are in the index; the number left out.
std::expected<std::uint64_t, std::string> append_to_playlist(App& app, std::int64_t id, Files files);

struct CreatedPlaylist {
  std::int64_t id = 0;
  std::string name;  // as made unique among the user's playlists
  std::uint64_t left_out = 0;
};
std::expected<CreatedPlaylist, std::string> create_playlist(App& app, std::string_view name, Files files);

// The name the playlist got (made unique).
std::expected<std::string, std::string> set_playlist_name(App& app, std::int64_t id, std::string_view name);

// Deletes the playlist; a pane showing it goes to the Playlists list first,
// with its back stack cleared. An error text, or none.
std::optional<std::string> delete_playlist(App& app, std::int64_t id);

// The playlist's entries as lines to write, read with every library visible
// (the pane's scope is restored afterwards). A playlist that is gone is an
// error, so an export never writes an empty file in its place.
std::expected<std::vector<tavro_core::playlist::PlaylistItem>, std::string> export_playlist(App& app,
                                                                                            std::int64_t id);

// Removes from the playlist shown the entries of the pressed key, or of the
// whole selection when the key is part of a selection of two or more; every
// position of a file listed twice goes. Empties the selection. An error
// text, or none. Outside the Playlist view nothing happens.
std::optional<std::string> remove_from_playlist(App& app, const LibraryKey& key);

// Every playlist of the user as (name, id), in the database's order; empty
// without a database or on a failure.
std::vector<std::pair<std::string, std::int64_t>> playlist_choices(App& app);

}  // namespace library_pane

// One playlist file of an import, read off the window thread.
struct ImportRead {
  std::filesystem::path file;
  std::expected<tavro_core::playlist::PlaylistRead, std::string> read;
};
ImportRead read_import(const std::filesystem::path& file);

// The files of an import being read by a job, and what it read. The job
// fills `reads` and answers with the same files; the arm then takes them.
struct ImportJob {
  std::vector<std::filesystem::path> files;
  std::mutex mutex;  // protects reads
  std::optional<std::vector<ImportRead>> reads;
};

// Makes a playlist of each file read, in order (under a server source, of
// that server's copies of the songs); one failure is reported and the next
// file follows. The status text of the whole import.
std::string apply_imports(App& app, std::span<const ImportRead> reads);

// Added {} song{} to "{}", with "; {} not in your library were left out".
std::string added_text(std::uint64_t written, std::string_view name, std::uint64_t left_out);
// Saved {} song{} to "{}", with the left-out note of a save.
std::string saved_text(std::uint64_t written, std::string_view name, std::uint64_t left_out);

// The file name an export suggests: the name with "/" and NUL as "_",
// leading dots dropped, then ".m3u8".
std::string export_file_name(std::string_view playlist_name);


}  // namespace tavro::gui
