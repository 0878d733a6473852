#pragma once
// Stars of artists, albums and tracks: the row as the program holds it, what
// a star points at, the sets and maps that mark starred rows, and the stars
// resolved against the library. The database operations are members of
// LibraryDb (declared in db.h, defined in stars.cpp and stars_resolve.cpp).

#include "library/db/db.h"
#include "library/query/query.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavro_core::library {

enum class FavoriteKind { Artist, Album, Track };

// "artist", "album", "track".
std::string_view favorite_word(FavoriteKind kind);
// The kind stored as `word`; none for any other word.
std::optional<FavoriteKind> favorite_kind(std::string_view word);

// One row of `favorites` without its id and user.
struct Favorite {
  FavoriteKind kind = FavoriteKind::Track;
  std::string name;                // artist name; album: its group artist; track: its library key
  std::optional<std::string> sub;  // album title; track: path below the library key
  std::int64_t starred_at = 0;
  // Tracks only: what recognises the file after it moved.
  std::optional<std::int64_t> size;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> server;  // artists and albums of a server's mirror
  friend bool operator==(const Favorite&, const Favorite&) = default;
};

// What a star points at. Texts compare byte for byte (an absent server or
// title equals only an absent one); track paths compare as paths, component
// by component, so repeated and trailing separators do not matter.
struct StarredItem {
  FavoriteKind kind = FavoriteKind::Track;
  std::optional<std::string> server;  // artist, album
  std::string name;                   // artist: its name; album: the artist it is filed under
  std::optional<std::string> title;   // album
  std::filesystem::path path;         // track: the full file path

  static StarredItem artist(std::optional<std::string> server, std::string name);
  static StarredItem album(std::optional<std::string> server, std::string artist, std::optional<std::string> title);
  static StarredItem track(std::filesystem::path path);

  friend bool operator==(const StarredItem& a, const StarredItem& b);
};

struct StarredItemHash {
  std::size_t operator()(const StarredItem& item) const;
};

using StarredItemSet = std::unordered_set<StarredItem, StarredItemHash>;

// One user's stars, by case.
struct StarredSets {
  StarredItemSet artists;
  StarredItemSet albums;
  StarredItemSet tracks;
};

// Every star of a user with its time; of two equal items the older star's.
struct StarredTimes {
  std::unordered_map<StarredItem, std::int64_t, StarredItemHash> at;
};

// Adds the stars of `user` of one kind to `times`, as starred_track_files
// gives them: items of different kinds never compare equal, so reading the
// kinds apart changes no time. Answers that show no tracks need not read the
// track stars, usually the most numerous.
sql::Status add_starred_times(LibraryDb& db, UserId user, FavoriteKind kind, StarredTimes& times);

// Adds the stars of `user` of the files of `tracks` to `times`, with the
// times starred_track_files holds for them. The user's track stars are read
// once per write and kept with the connection's browsing lists.
sql::Status add_track_star_times(LibraryDb& db, UserId user, std::span<const query::Track> tracks,
                                 StarredTimes& times);

// A star of the current scope that points at nothing in the library.
struct MissingStar {
  StarredItem item;
  std::string label;  // what is shown in place of the missing entry
};

// A user's stars resolved against the library, newest star first in each list.
struct StarredLists {
  std::vector<query::Artist> artists;
  std::vector<query::Album> albums;
  std::vector<query::Track> tracks;
  std::vector<MissingStar> missing;
};

}  // namespace tavro_core::library

namespace tavro_core::favorites {

// The item a row points at; a track's path is its library key joined with
// its relative path.
library::StarredItem item_of_row(const library::Favorite& row);

// Whether the item is in the set of its own case.
bool is_starred(const library::StarredSets& sets, const library::StarredItem& item);

// The label of a star that found nothing: "artist - title", the title, the
// relative path; "artist · title" or "artist · (no album)"; the artist name.
std::string missing_label(const library::Favorite& row);

}  // namespace tavro_core::favorites
