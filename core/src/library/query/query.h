#pragma once
// The read side of the library index: tracks, albums, artists, genres and
// statistics as one user may see them, and the orders lists are sorted in.
// Statements have no ORDER BY of their own (but random tracks); lists are
// sorted in memory after reading, stably.

#include "library/db/db.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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

// Every track of a list in library order, held compactly: one text buffer
// and a small fixed record per row instead of a Track (about a dozen
// allocations, the path's pieces most of them) per row. Tracks are made on
// demand for the places asked for. Copies share one list, which never
// changes once read.
class TrackList {
 public:
  std::size_t size() const { return data_ ? data_->order.size() : 0; }
  bool empty() const { return size() == 0; }
  // The track at `place` (< size()), as map_track reads it.
  Track at(std::size_t place) const;
  std::int64_t id(std::size_t place) const { return data_->rows[data_->order[place]].id; }
  // The tracks at places offset, offset + 1 … cut at the end of the list.
  std::vector<Track> tracks(std::size_t offset = 0, std::size_t count = static_cast<std::size_t>(-1)) const;
  // The track of `id` as at() gives it; none when the list has no such row.
  std::optional<Track> by_id(std::int64_t id) const;

 private:
  friend class TrackListReader;  // track_list.cpp fills it

  Track row_track(std::size_t row) const;

  // Bytes of the text at offset, or none when count is kNone.
  struct Text {
    static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
    std::uint32_t offset = 0;
    std::uint32_t count = kNone;
    friend bool operator==(Text, Text) = default;
  };
  // What the rows of one album mostly share, kept once for a run of rows.
  struct Shared {
    Text artist, album, group_artist, format, genre;
    std::uint32_t sort_key = 0;  // index into sort_keys
    std::uint32_t library = 0;   // index into libraries
    friend bool operator==(const Shared&, const Shared&) = default;
  };
  struct Library {
    std::int64_t id = 0;
    std::filesystem::path root;
  };
  struct Row {
    std::int64_t id = 0;
    std::int64_t duration_ms = 0;  // when has_duration
    std::uint64_t size = 0;
    std::uint32_t track_no = 0;  // when has_track_no
    std::uint32_t disc_no = 0;   // when has_disc_no
    Text rel_path, title;
    std::uint32_t shared = 0;  // index into shared
    std::uint16_t year = 0;    // when has_year
    bool has_track_no : 1 = false;
    bool has_disc_no : 1 = false;
    bool has_year : 1 = false;
    bool has_duration : 1 = false;
    bool playable : 1 = false;
  };

  // Never changed once filled, so copies of a list share it.
  struct Data {
    std::string text;  // every row's texts, back to back
    std::vector<Row> rows;  // statement order, which is ascending id
    std::vector<Shared> shared;
    std::vector<Library> libraries;
    std::vector<std::string> sort_keys;
    std::vector<std::uint32_t> order;  // for each place, the row there
    std::size_t garbage = 0;  // about how many bytes of `text` no row uses any more (patched away)

    // `t` is never a none (kNone).
    std::string_view view(Text t) const { return std::string_view(text.data() + t.offset, t.count); }
    std::optional<std::string> opt_string(Text t) const;
  };

  std::shared_ptr<const Data> data_;
};

// A file's path kept as its text. libstdc++'s path also keeps each of its
// pieces apart (about 500 bytes for a path of five), and a list of albums
// holds one per album that is seldom read: it becomes a path where one is
// needed, and compares as the path it stands for.
class FileText {
 public:
  FileText() = default;
  FileText(const std::filesystem::path& path) : text_(path.native()) {}  // as the path it stands for
  operator std::filesystem::path() const { return std::filesystem::path(text_); }
  const std::string& native() const { return text_; }
  std::string string() const { return text_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const FileText& a, const std::filesystem::path& b) { return std::filesystem::path(a.text_) == b; }
  friend bool operator==(const FileText& a, const FileText& b) {
    return std::filesystem::path(a.text_) == std::filesystem::path(b.text_);
  }

 private:
  std::string text_;
};

struct Album {
  std::string group_artist;
  FileText first_file;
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
// The albums of artist_albums(group_artist) with that group artist and
// title, in its order, without reading the artist's other albums.
Result<std::vector<Album>> key_albums(LibraryDb& db, UserId user, std::string_view group_artist,
                                     const std::optional<std::string>& title);
Result<std::vector<Album>> newest_albums(LibraryDb& db, UserId user, std::size_t count);
Result<std::vector<Album>> albums_sorted_by_name(LibraryDb& db, UserId user);
Result<std::vector<Album>> albums_sorted_by_artist(LibraryDb& db, UserId user);
// Places offset, offset + 1 … (at most `count`) of albums_sorted_by_name or
// albums_sorted_by_artist, with only those albums copied, and of each only
// what a list of albums shows: first_file and sort_key are left empty.
enum class AlbumOrder { Name, Artist };
Result<std::vector<Album>> album_page(LibraryDb& db, UserId user, AlbumOrder order, std::size_t offset,
                                      std::size_t count);
// The same places of the albums in a random order, copied alike: only the
// page's places are drawn (order::random_places from `seed`, not 0), so
// every page of distinct albums is as likely as in a shuffle of them all.
Result<std::vector<Album>> random_album_page(LibraryDb& db, UserId user, std::size_t offset, std::size_t count,
                                             std::uint64_t seed);
Result<std::vector<Track>> random_tracks(LibraryDb& db, UserId user, std::size_t count);
Result<TrackList> all_tracks(LibraryDb& db, UserId user);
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
