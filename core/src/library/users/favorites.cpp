/*
 * Keeps a copy of a user's stars beside the database and reads it back. Writing turns the rows
 * into a TOML file that can be restored, plus a playlist of the starred tracks for players;
 * restoring reads the TOML alone and fills a database in which the user has no stars. On a fresh
 * database the restore has to come before the first write, because a write with no stars replaces
 * the TOML with empty lists. Failures of either direction are returned as one error type, which
 * `to_string` words for display.
 */
#include "library/users/favorites.h"

#include "base/files.h"
#include "base/text.h"
#include "base/toml_writer.h"
#include "config/document.h"
#include "library/db/libraries.h"
#include "library/db/paths.h"
#include "library/query/query.h"
#include "library/users/stars.h"
#include "settings/persist.h"
#include "settings/toml_read.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

namespace tavro_core::favorites {
namespace {

using config::TomlValue;
using library::FavoriteKind;

constexpr std::string_view kTomlName = "favorites.toml";
constexpr std::string_view kPlaylistName = "favorites.m3u8";

// Both writers of the two files (the window's thread, the library worker)
// go through here; it guards nothing but the files themselves.
std::mutex g_backup_lock;

FavoritesBackupError db_error(library::DbError error) {
  FavoritesBackupError out;
  out.kind = BackupErrorKind::Db;
  out.db = std::move(error);
  return out;
}

FavoritesBackupError io_error(std::filesystem::path path, std::string message) {
  FavoritesBackupError out;
  out.kind = BackupErrorKind::Io;
  out.path = std::move(path);
  out.message = std::move(message);
  return out;
}

// A path that cannot be resolved, such as a folder not created yet, is returned as given instead
// of failing.
std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

// The reason of a damaged file: the reader's message and the key it concerns,
// without a position.
std::string reason_of(const config::DocumentError& error) {
  // The key path is taken from the damaged file itself, so control characters are escaped after it
  // has been added.
  std::string out = error.message;
  if (!error.key_path.empty()) out += fmt::format(" in `{}`", config::dotted(error.key_path));
  return text::escape_controls(out);
}

// Stores a value that was read, or hands back the error and leaves the target untouched. An empty
// return means success, which is what the field readers below pass on.
template <typename T>
std::optional<config::DocumentError> keep(T& target, config::Read<T> read) {
  if (!read) return std::move(read.error());
  target = std::move(*read);
  return std::nullopt;
}

// The same for a field that may be absent. It needs its own template because `keep` would deduce
// two different types from an optional target and a plain value.
template <typename T>
std::optional<config::DocumentError> keep_opt(std::optional<T>& target, config::Read<T> read) {
  if (!read) return std::move(read.error());
  target = std::move(*read);
  return std::nullopt;
}

// The position of a key here is the `index` its reader switches on, and the Required arrays hold
// such positions too. In `kAlbumRequired`, 0 and 2 are `artist` and `starred`, which leaves
// `title` at 1 optional. Inserting or reordering a key means changing the reader's cases and the
// required positions with it.
constexpr std::array<std::string_view, 3> kArtistKeys{"name", "starred", "server"};
constexpr std::array<std::size_t, 2> kArtistRequired{0, 1};
constexpr std::array<std::string_view, 4> kAlbumKeys{"artist", "title", "starred", "server"};
constexpr std::array<std::size_t, 2> kAlbumRequired{0, 2};
constexpr std::array<std::string_view, 7> kTrackKeys{"library", "path",   "starred",    "size",
                                                    "title",   "artist", "duration_ms"};
constexpr std::array<std::size_t, 3> kTrackRequired{0, 1, 2};

// The last key has no case of its own: index 2, `server`, lands in `default`. A key appended to
// the list would land there as well until it gets a case.
config::Read<MirrorArtist> read_artist(const TomlValue& value) {
  return persist::read_model(
      value, "struct MirrorArtist", kArtistKeys, MirrorArtist{},
      [](MirrorArtist& a, std::size_t index, const TomlValue& v) -> std::optional<config::DocumentError> {
        switch (index) {
          case 0: return keep(a.name, config::read_string(v));
          case 1: return keep(a.starred, persist::read_i64(v));
          default: return keep_opt(a.server, config::read_string(v));
        }
      },
      kArtistRequired);
}

config::Read<MirrorAlbum> read_album(const TomlValue& value) {
  return persist::read_model(
      value, "struct MirrorAlbum", kAlbumKeys, MirrorAlbum{},
      [](MirrorAlbum& a, std::size_t index, const TomlValue& v) -> std::optional<config::DocumentError> {
        switch (index) {
          case 0: return keep(a.artist, config::read_string(v));
          case 1: return keep_opt(a.title, config::read_string(v));
          case 2: return keep(a.starred, persist::read_i64(v));
          default: return keep_opt(a.server, config::read_string(v));
        }
      },
      kAlbumRequired);
}

// `path` is required here although the database row holds it as an optional, since a track star is
// identified by its library and path together.
config::Read<MirrorTrack> read_track(const TomlValue& value) {
  return persist::read_model(
      value, "struct MirrorTrack", kTrackKeys, MirrorTrack{},
      [](MirrorTrack& t, std::size_t index, const TomlValue& v) -> std::optional<config::DocumentError> {
        switch (index) {
          case 0: return keep(t.library, config::read_string(v));
          case 1: return keep(t.path, config::read_string(v));
          case 2: return keep(t.starred, persist::read_i64(v));
          case 3: return keep_opt(t.size, persist::read_i64(v));
          case 4: return keep_opt(t.title, config::read_string(v));
          case 5: return keep_opt(t.artist, config::read_string(v));
          default: return keep_opt(t.duration_ms, persist::read_i64(v));
        }
      },
      kTrackRequired);
}

// The list is assigned as a whole once it has been read, so one bad entry fails the list and
// leaves `out` as it was. The error is put under the entry's key, so that the reason can name the
// place in the document.
template <typename T, typename ReadOne>
std::optional<config::DocumentError> read_entries(const config::TomlEntry& entry, std::vector<T>& out,
                                                  ReadOne&& read_one) {
  auto list = config::read_list<T>(entry.value, read_one);
  if (!list) return config::under_key(std::move(list.error()), entry.key, entry.value);
  out = std::move(*list);
  return std::nullopt;
}

// Sorts the rows into three lists by kind and keeps their order within each list. The braces fill
// the mirror structs by position, so these lines depend on the field order of those structs.
FavoritesFile file_of(const std::vector<library::Favorite>& stars) {
  FavoritesFile file;
  for (const auto& star : stars) {
    switch (star.kind) {
      case FavoriteKind::Artist: file.artist.push_back({star.name, star.starred_at, star.server}); break;
      case FavoriteKind::Album: file.album.push_back({star.name, star.sub, star.starred_at, star.server}); break;
      case FavoriteKind::Track:
        // The file's path is a plain string, so a missing `sub` is written as an empty one. A
        // track's `server` has no place in the file and is not carried over.
        file.track.push_back({star.name, star.sub.value_or(""), star.starred_at, star.size, star.title, star.artist,
                              star.duration_ms});
        break;
    }
  }
  return file;
}

// An absent value leaves its key out, as TOML has no null; on reading, the missing key leaves the
// optional empty again.
void optional_string(base::TomlWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.string(key, *value);
}

void optional_integer(base::TomlWriter& w, std::string_view key, const std::optional<std::int64_t>& value) {
  if (value) w.integer(key, *value);
}

}  // namespace

// Reads just the fields that belong to the kind: `db` for a database error, `moved_to` for a
// damaged file, and the path and message where they were set.
std::string to_string(const FavoritesBackupError& error) {
  switch (error.kind) {
    case BackupErrorKind::Db: return library::to_string(error.db);
    case BackupErrorKind::Io: return fmt::format("favorites backup {}: {}", error.path.string(), error.message);
    case BackupErrorKind::Damaged:
      return fmt::format("favorites backup {} is damaged ({}); it was moved to {}", error.path.string(), error.message,
                         error.moved_to);
    case BackupErrorKind::InsideMusicFolder:
      return fmt::format("refusing to write the favorites backup inside the music folder {}", error.path.string());
  }
  return {};
}

std::expected<std::string, std::error_code> FavoritesFile::serialize() const {
  const bool any_empty = artist.empty() || album.empty() || track.empty();
  // The header's empty line is the one before the first table when no
  // empty-list line comes first; the writer puts one before every table.
  base::TomlWriter w(any_empty ? std::string(kBackupHeader) + "\n" : std::string(kBackupHeader));
  // The empty lists must precede the tables. In TOML a key written after `[[album]]` belongs to
  // that album, so a later `track = []` would no longer be a list of the document.
  if (artist.empty()) w.empty_array("artist");
  if (album.empty()) w.empty_array("album");
  if (track.empty()) w.empty_array("track");
  for (const auto& a : artist) {
    w.array_table("artist");
    w.string("name", a.name);
    w.integer("starred", a.starred);
    optional_string(w, "server", a.server);
  }
  for (const auto& a : album) {
    w.array_table("album");
    w.string("artist", a.artist);
    optional_string(w, "title", a.title);
    w.integer("starred", a.starred);
    optional_string(w, "server", a.server);
  }
  for (const auto& t : track) {
    w.array_table("track");
    w.string("library", t.library);
    w.string("path", t.path);
    w.integer("starred", t.starred);
    optional_integer(w, "size", t.size);
    optional_string(w, "title", t.title);
    optional_string(w, "artist", t.artist);
    optional_integer(w, "duration_ms", t.duration_ms);
  }
  // The writer is used up here, and a failure it reports becomes the result of the whole call.
  return std::move(w).finish();
}

// Stops at the first entry that fails and returns its reason as text, never a partly filled file.
// Other top-level keys are passed over, and a list that is absent stays empty.
std::expected<FavoritesFile, std::string> FavoritesFile::deserialize(std::string_view text) {
  auto document = config::parse_document(text);
  if (!document) return std::unexpected(reason_of(document.error()));
  FavoritesFile file;
  for (const auto& entry : document->entries) {
    std::optional<config::DocumentError> failed;
    if (entry.key == "artist") {
      failed = read_entries(entry, file.artist, read_artist);
    } else if (entry.key == "album") {
      failed = read_entries(entry, file.album, read_album);
    } else if (entry.key == "track") {
      failed = read_entries(entry, file.track, read_track);
    }
    if (failed) return std::unexpected(reason_of(*failed));
  }
  return file;
}

// A bare file name has no parent: `library.db` gives `.`, the current folder, while
// `data/library.db` gives `data`.
std::filesystem::path backup_folder_for(const std::filesystem::path& db_path) {
  auto parent = db_path.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

playlist::PlaylistItem playlist_item_of_track(const library::query::Track& track) {
  playlist::PlaylistItem item;
  item.path = track.path;
  // An artist `X` and a title `Y` become `X - Y`; without an artist the title stands alone.
  item.label = track.artist ? *track.artist + " - " + track.title : track.title;
  if (track.duration_ms) item.duration = std::chrono::milliseconds(*track.duration_ms);
  return item;
}

// Checks the target folder, writes the TOML, then the playlist. The two are not written as one
// unit: if the playlist fails, the error is returned although the TOML is already the new one.
std::expected<void, FavoritesBackupError> write_backup(const std::filesystem::path& folder, library::LibraryDb& db,
                                                       library::UserId user) {
  // Taken before the stars are read, not just before the files are written. Otherwise a writer
  // that had read an older list could finish last and put it over a newer one.
  const std::lock_guard lock(g_backup_lock);
  const auto canonical = canonical_or_given(folder);

  auto roots = library::list_local_libraries(db, user);
  if (!roots) return std::unexpected(db_error(std::move(roots.error())));
  for (const auto& lib : *roots) {
    const auto root = canonical_or_given(lib.root);
    // Both spellings are compared because either side may be reached through a link. If `/home/m`
    // links to `/music` and `/home/m/new` does not exist yet, the folder stays unresolved while
    // the root becomes `/music`; the last test, against the root as given, still catches it.
    if (library::is_within(canonical, root) || library::is_within(folder, root) ||
        library::is_within(folder, lib.root)) {
      FavoritesBackupError error;
      error.kind = BackupErrorKind::InsideMusicFolder;
      // The error names the music folder that was hit, not the backup folder; the message is
      // worded for that.
      error.path = lib.root;
      return std::unexpected(std::move(error));
    }
  }

  auto stars = db.favorites_of_user(user);
  if (!stars) return std::unexpected(db_error(std::move(stars.error())));
  const auto toml_path = canonical / kTomlName;
  // The text is complete before the disk is touched, so a failure up to here leaves the previous
  // backup as it was.
  auto text = file_of(*stars).serialize();
  if (!text) return std::unexpected(io_error(toml_path, text.error().message()));

  // Created after the check above, so that a refused folder is not left behind inside a music
  // folder.
  if (auto ec = files::create_folders(canonical)) return std::unexpected(io_error(canonical, ec.message()));
  if (auto written = persist::write_atomically(toml_path, *text); !written) {
    return std::unexpected(io_error(toml_path, written.error().message()));
  }

  // The playlist needs paths that can be played, which the star rows do not hold; the database
  // resolves them to tracks first.
  auto resolved = db.resolve_starred(user);
  if (!resolved) return std::unexpected(db_error(std::move(resolved.error())));
  std::vector<playlist::PlaylistItem> items;
  items.reserve(resolved->tracks.size());
  for (const auto& track : resolved->tracks) items.push_back(playlist_item_of_track(track));
  const auto list_path = canonical / kPlaylistName;
  if (auto written = playlist::write_m3u(list_path, items); !written) {
    return std::unexpected(io_error(list_path, written.error().message));
  }
  return {};
}

// Returns how many stars were added. Zero is also the normal answer when there was nothing to do.
std::expected<std::uint64_t, FavoritesBackupError> restore_backup(const std::filesystem::path& folder,
                                                                  library::LibraryDb& db, library::UserId user) {
  auto stars = db.favorites_of_user(user);
  if (!stars) return std::unexpected(db_error(std::move(stars.error())));
  // A single existing star ends the restore. The backup is never merged into a list in use, which
  // could bring back stars the user has since removed.
  if (!stars->empty()) return 0;

  const auto path = folder / kTomlName;
  std::string text;
  if (auto failed = files::read_file(path, text)) {
    // No backup yet is an ordinary state, unlike a file that exists but cannot be read.
    if (failed == std::errc::no_such_file_or_directory) return 0;
    return std::unexpected(io_error(path, failed.message()));
  }
  // Invalid UTF-8 is reported as a read error, and the file stays where it is; moving aside is
  // kept for text that fails to parse.
  if (!text::is_valid_utf8(text)) return std::unexpected(io_error(path, "stream did not contain valid UTF-8"));

  auto file = FavoritesFile::deserialize(text);
  if (!file) {
    // The database has no stars at this point, so the next write to this folder would replace the
    // damaged file. Under another name it stays available for repair by hand.
    const auto notice = persist::move_aside(path, file.error());
    FavoritesBackupError error;
    error.kind = BackupErrorKind::Damaged;
    error.path = path;
    error.message = notice.reason;
    error.moved_to = notice.moved_to ? notice.moved_to->string() : std::string("nowhere (left in place)");
    return std::unexpected(std::move(error));
  }

  // The reverse of `file_of`: an album's artist goes back to `name` and its title to `sub`, a
  // track's library to `name` and its path to `sub`. The rows are ready before the write
  // transaction opens.
  std::vector<library::Favorite> rows;
  for (const auto& a : file->artist) {
    library::Favorite row;
    row.kind = FavoriteKind::Artist;
    row.name = a.name;
    row.starred_at = a.starred;
    row.server = a.server;
    rows.push_back(std::move(row));
  }
  for (const auto& a : file->album) {
    library::Favorite row;
    row.kind = FavoriteKind::Album;
    row.name = a.artist;
    row.sub = a.title;
    row.starred_at = a.starred;
    row.server = a.server;
    rows.push_back(std::move(row));
  }
  for (const auto& t : file->track) {
    library::Favorite row;
    row.kind = FavoriteKind::Track;
    row.name = t.library;
    row.sub = t.path;
    row.starred_at = t.starred;
    row.size = t.size;
    row.title = t.title;
    row.artist = t.artist;
    row.duration_ms = t.duration_ms;
    rows.push_back(std::move(row));
  }

  // One transaction covers all rows, and an insert that fails returns before the commit. A
  // half-restored list would count as existing stars and keep the next restore from running.
  auto txn = db.begin_write();
  if (!txn) return std::unexpected(db_error(std::move(txn.error())));
  std::uint64_t added = 0;
  for (const auto& row : rows) {
    auto inserted = db.insert_favorite(user, row);
    if (!inserted) return std::unexpected(db_error(std::move(inserted.error())));
    // A row the database reports as not inserted is no error and is left out of the count, so the
    // result can be lower than the number of entries in the file.
    if (*inserted) ++added;
  }
  if (auto c = txn->commit(); !c) return std::unexpected(db_error(std::move(c.error())));
  return added;
}

}  // namespace tavro_core::favorites
