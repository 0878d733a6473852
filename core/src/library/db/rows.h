#pragma once
// Row readers: each turns the current row of a running statement into one
// record, reading columns by position with the strict rules of
// sql::Statement. Pass them to sql::collect.

#include "library/db/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

// Declares `var` as the result of `expr` and returns its error from the
// enclosing function when there is one (readers stop at the first column that
// breaks its rule; queries at the first failed step).
#define TAVRO_TRY(var, expr) \
  auto var = (expr);         \
  if (!var) return std::unexpected(std::move(var).error())

namespace tavro_core::library {

struct Library;  // library/libraries.h
namespace users {
struct DeviceKey;  // library/users.h
}

// A file a measurement job has to look at.
struct TrackFile {
  std::int64_t id = 0;
  std::filesystem::path path;
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  friend bool operator==(const TrackFile&, const TrackFile&) = default;
};

struct TextAndCounts {
  std::string text;
  std::int64_t first = 0;
  std::int64_t second = 0;
};

struct IdText {
  std::int64_t id = 0;
  std::string text;
};

struct FolderTrack {
  std::int64_t id = 0;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::string group_artist;
};

struct StarredTrack {
  std::int64_t favorite_id = 0;
  std::string library_key;
  std::optional<std::string> rel_path;
};

// A star whose file is gone, with what identifies the file.
struct StarCandidate {
  std::int64_t favorite_id = 0;
  std::int64_t user_id = 0;
  std::int64_t size = 0;
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::int64_t> duration_ms;
};

struct KeyAndPath {
  std::string library_key;
  std::string rel_path;
  friend bool operator==(const KeyAndPath&, const KeyAndPath&) = default;
};

// One server's mirror library as listed.
struct MirrorLibrary {
  std::int64_t id = 0;
  std::string server;
  std::filesystem::path root;
  std::int64_t tracks = 0;
};

struct StarredItemId {
  std::int64_t favorite_id = 0;
  std::string item_id;
};

namespace rows {

template <typename T>
using Row = sql::Result<T>;

Row<std::string> next_text(const sql::Statement& s);
Row<IdText> next_id_text(const sql::Statement& s);
Row<TextAndCounts> next_text_and_counts(const sql::Statement& s);
Row<TrackFile> next_track_file(const sql::Statement& s);
Row<FolderTrack> next_folder_track(const sql::Statement& s);
Row<StarredTrack> next_favorite(const sql::Statement& s);
Row<StarCandidate> next_track_candidate(const sql::Statement& s);
Row<KeyAndPath> next_favorite_candidate(const sql::Statement& s);
Row<std::int64_t> next_playlist(const sql::Statement& s);
Row<std::filesystem::path> next_remote_row(const sql::Statement& s);
Row<MirrorLibrary> next_mirror(const sql::Statement& s);
Row<StarredItemId> next_starred_item_id(const sql::Statement& s);
// id, root, owner_id, shared
Row<Library> next_library(const sql::Statement& s);
// id, label, created_at, last_used_at
Row<users::DeviceKey> next_device_key(const sql::Statement& s);

// A playlist entry that stays: none when its position (column 0) is in
// `removed`, else (library key, relative path) of columns 1 and 2.
Row<std::optional<KeyAndPath>> next_kept_entry(const sql::Statement& s, const std::vector<std::int64_t>& removed);
// Runs the statement through next_kept_entry, in statement order.
sql::Result<std::vector<KeyAndPath>> kept_entries(sql::Statement& s, const std::vector<std::int64_t>& removed);

}  // namespace rows

// Playlist statements of the remote-server client; compiled per call.
sql::Result<std::int64_t> create_remote_playlist(sql::Connection& db, std::int64_t user_id, std::string_view name,
                                                 std::int64_t time, std::string_view server,
                                                 std::string_view remote_id);
// Fails with SQLite's no-rows error when no playlist has the id.
sql::Result<std::string> playlist_name(sql::Connection& db, std::int64_t playlist_id);

}  // namespace tavro_core::library
