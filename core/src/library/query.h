#pragma once
// The read side of the library index: tracks, albums, artists, genres and
// statistics as one user may see them, and the orders lists are sorted in.
// Statements have no ORDER BY of their own (but random tracks); lists are
// sorted in memory after reading, stably.

#include "library/db.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::library::query {

template <typename T>
using Result = std::expected<T, DbError>;

// The 17 expressions every statement that returns tracks selects.
#define TAVRO_TRACK_COLUMNS                                                                               \
  "t.id, l.root, t.rel_path, t.title, t.artist, t.album, t.group_artist, t.track_no, t.disc_no, t.year, " \
  "t.duration_ms, t.playable, COALESCE(t.album_artist_sort, t.artist_sort), t.library_id, t.format, t.size, t.genre"
inline constexpr std::string_view TRACK_COLUMNS = TAVRO_TRACK_COLUMNS;

struct Track {
  std::int64_t id = 0;
  std::filesystem::path path;  // library root joined with rel_path
  std::string rel_path;
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::string group_artist;
  std::optional<std::uint32_t> track_no;
  std::optional<std::uint32_t> disc_no;
  std::optional<std::uint16_t> year;
  std::optional<std::int64_t> duration_ms;
  bool playable = false;
  std::string sort_key;  // sort_key(group_artist, album artist's or artist's sort name)
  std::int64_t library_id = 0;
  std::string format;
  std::uint64_t size = 0;
  std::optional<std::string> genre;
};

struct Album {
  std::string group_artist;
  std::filesystem::path first_file;
  std::string sort_key;
  std::optional<std::string> server;
  std::optional<std::string> title;
  std::int64_t tracks = 0;
  std::int64_t playable = 0;
  std::int64_t duration_ms = 0;
  std::int64_t added_at = 0;
  std::optional<std::uint16_t> year;
};

struct Artist {
  std::string name;
  std::string sort_key;
  std::optional<std::string> server;
  std::int64_t albums = 0;
  std::int64_t tracks = 0;
};

struct Genre {
  std::string name;
  std::int64_t tracks = 0;
  std::int64_t albums = 0;
};

struct LibraryStats {
  std::int64_t tracks = 0;
  std::int64_t albums = 0;
  std::int64_t artists = 0;
  std::int64_t unplayable = 0;
  std::int64_t duration_ms = 0;
  friend bool operator==(const LibraryStats&, const LibraryStats&) = default;
};

// The artist sort key: the sort name when it has text, else the name without
// a leading English "The "; trimmed, folded, leading non-alphanumerics dropped
// (unless nothing alphanumeric is left).
std::string sort_key(std::string_view name, const std::optional<std::string>& sort_name);

// One track from the 17 track columns of the current row.
Result<Track> map_track(const sql::Statement& s);

Result<std::vector<Album>> albums(LibraryDb& db, UserId user, const std::optional<std::string>& artist);
Result<std::vector<Track>> album_tracks(LibraryDb& db, UserId user, std::string_view group_artist,
                                        const std::optional<std::string>& title);
Result<std::vector<Album>> artist_albums(LibraryDb& db, UserId user, const std::string& artist);
Result<std::vector<Album>> newest_albums(LibraryDb& db, UserId user, std::size_t count);
Result<std::vector<Album>> albums_sorted_by_name(LibraryDb& db, UserId user);
Result<std::vector<Album>> albums_sorted_by_artist(LibraryDb& db, UserId user);
Result<std::vector<Track>> random_tracks(LibraryDb& db, UserId user, std::size_t count);
Result<std::vector<Track>> all_tracks(LibraryDb& db, UserId user);
Result<std::vector<Artist>> artists(LibraryDb& db, UserId user);
Result<std::vector<Genre>> genres(LibraryDb& db, UserId user);
Result<LibraryStats> library_stats(LibraryDb& db, UserId user);
Result<std::optional<Track>> track_by_id(LibraryDb& db, UserId user, std::int64_t id);
// Ignores the connection's scope: a file is found whatever the view shows.
Result<std::optional<Track>> track_by_path(LibraryDb& db, UserId user, const std::filesystem::path& path);

// The in-memory orders, exposed for the callers that sort lists of their own
// (search results use name order).
void sort_album_order(std::vector<Track>& tracks);
void sort_name_order(std::vector<Album>& albums);
void sort_artist_order(std::vector<Album>& albums);
void sort_artist_album_order(std::vector<Album>& albums, std::string_view artist);
void sort_library_order(std::vector<Track>& tracks);

}  // namespace tavro_core::library::query
