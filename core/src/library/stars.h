#pragma once
// Stars of artists, albums and tracks: the row as the program holds it, and
// the lookup of a file's track star (LibraryDb::star_track_file, declared in
// db.h and defined in stars.cpp).

#include "library/db.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::library {

enum class FavoriteKind { Artist, Album, Track };

// "artist", "album", "track".
std::string_view favorite_word(FavoriteKind kind);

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

}  // namespace tavro_core::library
