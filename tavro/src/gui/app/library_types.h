#pragma once
// What the library pane shows and what its rows stand for. The variant
// order is part of the messages that carry them: do not reorder.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavro::gui {

namespace lib {
struct Artists {
  auto operator<=>(const Artists&) const = default;
};
struct Albums {
  auto operator<=>(const Albums&) const = default;
};
struct Tracks {
  auto operator<=>(const Tracks&) const = default;
};
struct Recent {
  auto operator<=>(const Recent&) const = default;
};
struct Favorites {
  auto operator<=>(const Favorites&) const = default;
};
struct Plays {
  auto operator<=>(const Plays&) const = default;
};
struct Artist {
  std::string name;
  std::optional<std::string> server;  // none: the local libraries
  auto operator<=>(const Artist&) const = default;
};
struct Album {
  std::string artist;  // the group artist
  std::optional<std::string> server;
  std::optional<std::string> album;  // none: the tracks without an album
  auto operator<=>(const Album&) const = default;
};
struct Playlists {
  auto operator<=>(const Playlists&) const = default;
};
struct Playlist {
  std::int64_t id = 0;
  auto operator<=>(const Playlist&) const = default;
};
struct Track {
  std::filesystem::path path;
  auto operator<=>(const Track&) const = default;
};
}  // namespace lib

// The view the pane shows; 0–5 and 8 are top views, 6, 7 and 9 drill in.
struct LibraryView {
  std::variant<lib::Artists, lib::Albums, lib::Tracks, lib::Recent, lib::Favorites, lib::Plays, lib::Artist, lib::Album,
               lib::Playlists, lib::Playlist>
      value;
  auto operator<=>(const LibraryView&) const = default;
};

// The identity of one selectable row.
struct LibraryKey {
  std::variant<lib::Artist, lib::Album, lib::Track, lib::Playlist> value;
  auto operator<=>(const LibraryKey&) const = default;
};

// What a row or a selection stands for.
struct LibraryItem {
  std::variant<lib::Artist, lib::Album, lib::Track, lib::Favorites, lib::Playlist, std::vector<LibraryItem>> value;
};

// What a star button points at: an artist, album or track key.
struct StarTarget {
  LibraryKey key;
};

}  // namespace tavro::gui
