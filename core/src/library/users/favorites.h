#pragma once
// The backups of the local user's stars beside the library database:
// "favorites.toml", a complete copy read back into an index that holds no
// stars, and "favorites.m3u8", a playlist of the starred tracks found in the
// index. Used by the desktop and the `library` command, never by the server.
//
// Threads: write_backup may be called from several threads (the window after
// a star, the library worker after a scan); one process-wide lock keeps
// their writes from overlapping. Each caller passes its own connection.

#include "library/db/db.h"
#include "library/db/error.h"
#include "library/db/playlist.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::library::query {
struct Track;
}

namespace tavro_core::favorites {

inline constexpr std::string_view kBackupHeader =
    "# Tavro favorites: a backup of the stars in library.db, rewritten on every change.\n"
    "# If the index is ever rebuilt, Tavro restores favorites from this file.\n";

enum class BackupErrorKind {
  Db,                 // reading or writing the stars
  Io,                 // reading or writing a file (or rendering the TOML)
  Damaged,            // "favorites.toml" is not TOML of the expected shape; it was moved aside
  InsideMusicFolder,  // the backup folder lies at or below one of the user's music folders
};

struct FavoritesBackupError {
  BackupErrorKind kind = BackupErrorKind::Io;
  library::DbError db;          // Db
  std::filesystem::path path;   // Io, Damaged: the file or folder; InsideMusicFolder: the music folder
  std::string message;          // Io: the error's text; Damaged: the reason
  std::string moved_to;         // Damaged: the new path, or "nowhere (left in place)"
};

std::string to_string(const FavoritesBackupError& error);

struct MirrorArtist {
  std::string name;
  std::int64_t starred = 0;
  std::optional<std::string> server;
  friend bool operator==(const MirrorArtist&, const MirrorArtist&) = default;
};

struct MirrorAlbum {
  std::string artist;
  std::optional<std::string> title;
  std::int64_t starred = 0;
  std::optional<std::string> server;
  friend bool operator==(const MirrorAlbum&, const MirrorAlbum&) = default;
};

struct MirrorTrack {
  std::string library;  // the library's key (for a music folder, its path)
  std::string path;     // relative to it, "/" between folders
  std::int64_t starred = 0;
  std::optional<std::int64_t> size;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::int64_t> duration_ms;
  friend bool operator==(const MirrorTrack&, const MirrorTrack&) = default;
};

// The content of "favorites.toml".
struct FavoritesFile {
  std::vector<MirrorArtist> artist;
  std::vector<MirrorAlbum> album;
  std::vector<MirrorTrack> track;

  // The whole file, header included, in its fixed layout.
  std::expected<std::string, std::error_code> serialize() const;
  // Missing lists are empty; unknown keys are ignored; a syntax error, a
  // wrong type or a missing required key refuses the whole file with a
  // reason that names the key (and no line or column).
  static std::expected<FavoritesFile, std::string> deserialize(std::string_view text);

  friend bool operator==(const FavoritesFile&, const FavoritesFile&) = default;
};

// The parent folder of the database file, or "." for a bare file name.
std::filesystem::path backup_folder_for(const std::filesystem::path& db_path);

// Rewrites both files in `folder` from the user's stars. Refuses a folder
// inside one of the user's music folders. "favorites.toml" is already
// replaced when writing the playlist fails.
std::expected<void, FavoritesBackupError> write_backup(const std::filesystem::path& folder, library::LibraryDb& db,
                                                       library::UserId user);

// Fills an empty star list from "favorites.toml" in one transaction and
// gives how many stars were added; 0 without reading anything when the user
// has a star, and 0 when there is no file. A damaged file is moved aside
// (".bad") and nothing is restored.
std::expected<std::uint64_t, FavoritesBackupError> restore_backup(const std::filesystem::path& folder,
                                                                  library::LibraryDb& db, library::UserId user);

// The playlist entry of a starred track: its file, "artist - title" (the
// title alone without an artist) and its duration.
playlist::PlaylistItem playlist_item_of_track(const library::query::Track& track);

}  // namespace tavro_core::favorites
