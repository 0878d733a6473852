#pragma once
// Opening library.db: location, connection set-up, and recovery of a damaged
// file.

#include "library/db/error.h"
#include "library/db/sqlite.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavro_core::remote {
struct RemoteSong;
struct ServerStars;
struct RemotePlaylist;
struct OutgoingPlaylist;
}  // namespace tavro_core::remote

namespace tavro_core::library {

// The id of a row of `users`.
struct UserId {
  std::int64_t value = 0;
  // The desktop's implicit admin "local", made by the first migration.
  static const UserId LOCAL;
  friend bool operator==(UserId, UserId) = default;
  friend auto operator<=>(UserId, UserId) = default;
};
inline constexpr UserId UserId::LOCAL{1};

struct Favorite;
struct ServerSong;
enum class OutboxAction;
struct StarredItem;
struct StarredSets;
struct StarredTimes;
struct StarredLists;
struct KeyAndPath;
struct Playlist;
struct PlaylistEdit;
struct PlaylistContents;
struct PlaylistTrack;
struct FilesAsTracks;
struct OutboxItem;
struct MirrorLibrary;
struct MirrorCounts;
struct CreatedPlaylist;
namespace query {
struct Track;
}

// One prepared connection to library.db: its statement cache, its own
// temporary `lib_scope` table. Used by one thread at a time; share it only
// behind a mutex.
class LibraryDb : public sql::Connection {
 public:
  LibraryDb() = default;
  explicit LibraryDb(sql::Connection conn) : sql::Connection(std::move(conn)) {}

  // Stars (stars.h). The track star `file` would get, not yet stored: the
  // first library the user sees under the current scope, by key, whose key
  // holds the file and that has a track at its relative path; none otherwise.
  sql::Result<std::optional<Favorite>> star_track_file(UserId user, const std::filesystem::path& file);
  sql::Result<std::vector<Favorite>> favorites_of_user(UserId user);
  sql::Result<StarredSets> starred_sets(UserId user);
  sql::Result<StarredTimes> starred_track_files(UserId user);
  sql::Result<bool> insert_favorite(UserId user, const Favorite& row);
  sql::Result<bool> set_starred(UserId user, const StarredItem& item, bool star);
  sql::Result<StarredLists> resolve_starred(UserId user);
  // Follows track stars whose file left the index (stars.cpp); all users.
  sql::Result<std::uint64_t> relink_moved_favorites();

  // Playlists (playlists.h).
  sql::Result<std::int64_t> create_playlist(UserId user, std::string_view name,
                                            std::span<const std::int64_t> track_ids);
  sql::Result<bool> update_playlist(UserId user, std::int64_t playlist_id, const PlaylistEdit& edit);
  sql::Result<bool> set_playlist_entries(UserId user, std::int64_t playlist_id,
                                         std::span<const std::int64_t> track_ids);
  sql::Result<bool> delete_playlist(UserId user, std::int64_t playlist_id);
  sql::Result<std::optional<PlaylistContents>> playlist(UserId user, std::int64_t playlist_id);
  sql::Result<std::vector<Playlist>> playlists_of_user(UserId user);
  sql::Result<bool> check_playlist_owner(UserId user, std::int64_t playlist_id);
  sql::Result<std::vector<PlaylistTrack>> playlist_entries(UserId user, std::int64_t playlist_id);
  sql::Result<std::vector<KeyAndPath>> entries_for_track_ids(UserId user, std::span<const std::int64_t> track_ids);
  sql::Result<FilesAsTracks> entries_for_files(UserId user, std::span<const std::filesystem::path> files);
  sql::Result<std::string> unique_playlist_name(UserId user, std::string_view name);
  sql::Status replace_playlist_entries(sql::WriteTxn& txn, std::int64_t playlist_id,
                                       std::span<const KeyAndPath> entries);

  // The outbox of actions for servers (remote_rows.h). Queueing adds a row
  // every call; the queue is read in id order.
  sql::Status enqueue_remote_action(std::string_view server, OutboxAction action, std::string_view target,
                                    std::int64_t at);
  sql::Result<std::vector<OutboxItem>> pending_outbox();
  sql::Status mark_outbox_item_sent(std::int64_t id);
  // Marks the unsent rows of the server, action and target up to `up_to_id`,
  // so that a row queued after the sender read the queue stays unsent.
  sql::Status mark_outbox_sent(std::string_view server, OutboxAction action, std::string_view target,
                               std::int64_t up_to_id = INT64_MAX);
  sql::Result<std::unordered_set<std::string>> pending_targets(std::string_view server, OutboxAction action);
  // Star and unstar targets unsent, or sent at or after `since`.
  sql::Result<std::unordered_set<std::string>> pending_targets_of(std::string_view server, std::int64_t since);
  sql::Result<std::unordered_map<std::string, std::uint32_t>> pending_play_counts(std::string_view server);
  sql::Result<std::uint64_t> purge_sent_outbox(std::int64_t before);

  // Mirror libraries (mirror.h). Both write in one transaction and leave
  // everything as it was when they fail.
  sql::Result<MirrorCounts> replace_mirror(std::string_view server, const std::filesystem::path& root,
                                           std::span<const remote::RemoteSong> songs);
  sql::Status merge_server_userdata(std::string_view server, std::span<const remote::RemoteSong> songs,
                                    const remote::ServerStars& stars, std::int64_t since);
  sql::Result<std::vector<MirrorLibrary>> mirrors();
  // Drops the server's playlists, then its mirror library; true when there was one.
  sql::Result<bool> forget_server(std::string_view server);

  // Lookups between files, mirror tracks and server songs (mirror_lookups.cpp).
  sql::Result<std::optional<std::pair<MirrorLibrary, std::string>>> mirror_of_file(const std::filesystem::path& file);
  // The server song behind a file of a mirror library, whatever the user or
  // scope; none outside every mirror or without a remote id.
  sql::Result<std::optional<ServerSong>> remote_id_of_track(const std::filesystem::path& file);
  sql::Result<std::optional<query::Track>> mirror_track_of_file(const std::filesystem::path& file);
  // The server song that a file of a local folder also is.
  sql::Result<std::optional<ServerSong>> locate_song(const std::filesystem::path& file);
  // The files of the server's song ids, a local copy before the cached one;
  // unknown ids left out.
  sql::Result<std::vector<std::filesystem::path>> file_of_remote_song(std::string_view server,
                                                                      std::span<const std::string> ids);
  sql::Result<bool> server_has_song(std::string_view server, std::uint64_t size, std::string_view title,
                                    std::string_view file_name);
  sql::Result<std::optional<std::filesystem::path>> server_copy_of_file(std::string_view server,
                                                                        const std::filesystem::path& file);

  // Server playlists (remote_playlists.cpp), all of the local user.
  sql::Status sync_server_playlists(std::string_view server, std::span<const remote::RemotePlaylist> playlists);
  sql::Result<std::optional<std::string>> playlist_server(std::int64_t playlist_id);
  sql::Status note_playlist_changed(std::int64_t playlist_id);
  sql::Result<FilesAsTracks> playlist_tracks_for_files(std::int64_t playlist_id,
                                                       std::span<const std::filesystem::path> files);
  sql::Result<std::uint64_t> set_playlist_files(std::int64_t playlist_id, std::span<const std::filesystem::path> files);
  sql::Result<std::uint64_t> append_playlist_files(std::int64_t playlist_id,
                                                   std::span<const std::filesystem::path> files);
  sql::Result<CreatedPlaylist> create_playlist_from_files(std::string_view name,
                                                          std::span<const std::filesystem::path> files);
  sql::Result<std::string> rename_playlist(std::int64_t playlist_id, std::string_view name);
  sql::Status remove_playlist_positions(std::int64_t playlist_id, std::span<const std::int64_t> positions);
  sql::Status delete_playlist_noting_server(std::int64_t playlist_id);
  sql::Result<std::optional<remote::OutgoingPlaylist>> playlist_for_sending(std::int64_t playlist_id);
  sql::Status set_playlist_remote_id(std::int64_t playlist_id, std::string_view remote_id);
  sql::Status clear_playlist_remote_id(std::int64_t playlist_id);
};

// What open_db hands back when it had to start afresh.
struct DbRecovery {
  std::string reason;                             // the display text of the error
  std::optional<std::filesystem::path> moved_to;  // where the old file lies, if the move worked
};

struct OpenedDb {
  LibraryDb db;
  std::optional<DbRecovery> recovery;
};

// "library.db" in the per-user data folder; none without a home folder.
std::optional<std::filesystem::path> default_db_path();

// Opens, prepares and if need be rebuilds the database at `path`. A file is
// moved aside (with its -wal and -shm) only for real damage; a newer schema,
// a busy lock, a permission or I/O failure is returned and touches nothing.
std::expected<OpenedDb, DbError> open_db(const std::filesystem::path& path);

// Busy time-out, quick check, foreign keys, write-ahead log, synchronous
// NORMAL, migrations, the temporary `lib_scope` table.
std::expected<LibraryDb, DbError> setup_connection(sql::Connection conn);

// Gives back what an idle connection holds of the file: the pages of its
// map of the file (mapped afresh, touched again only as read) and the free
// pages of its cache. Each connection's map counts on its own in the
// process's resident memory. Call it between statements.
void release_idle_memory(LibraryDb& db);

// Whole seconds since the Unix epoch; 0 before 1970.
std::int64_t now_secs();
std::int64_t secs_since_epoch(std::chrono::system_clock::time_point t);

// True for the failures that mean the file itself is unusable.
bool is_damage(const DbError& error);

}  // namespace tavro_core::library
