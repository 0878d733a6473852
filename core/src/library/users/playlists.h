#pragma once
// Users' playlists in the library database. An entry names its song by
// library key and relative path, so it survives a track row being indexed
// anew; entries whose file is gone or whose library the user cannot see stay
// stored, unlisted, and keep their order through edits. The operations are
// members of LibraryDb (declared in db.h, defined in playlists.cpp); each
// acts only on the calling user's playlists.

#include "library/db/db.h"
#include "library/db/rows.h"
#include "library/query/query.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro_core::library {

// One stored entry; its position is its place in the list it is handed in.
using PlaylistEntry = KeyAndPath;

struct Playlist {
  std::int64_t id = 0;
  std::string name;                    // stored trimmed
  std::optional<std::string> comment;  // stored trimmed; never empty
  std::int64_t created_at = 0;
  std::int64_t changed_at = 0;  // the last rewrite of the entries
  std::optional<std::string> server;  // set by the remote-server code
  std::int64_t song_count = 0;        // visible entries
  std::int64_t total_duration_ms = 0; // over the visible tracks that have a duration
  friend bool operator==(const Playlist&, const Playlist&) = default;
};

struct PlaylistContents {
  Playlist info;
  std::vector<query::Track> tracks;  // the visible entries in position order
};

// A visible entry with its stored position.
struct PlaylistTrack {
  std::int64_t position = 0;
  query::Track track;
};

struct PlaylistEdit {
  std::vector<std::int64_t> remove;   // indexes into the visible entries
  std::vector<std::int64_t> add;      // track ids, appended
  std::optional<std::string> name;
  std::optional<std::string> comment;
};

struct FilesAsTracks {
  std::vector<std::int64_t> track_ids;  // of the files found, in order
  std::uint64_t not_found = 0;          // files in none of the user's libraries
};

// A playlist made from files: the name it got, its id, the files left out.
struct CreatedPlaylist {
  std::string name;
  std::int64_t id = 0;
  std::uint64_t not_found = 0;
};

}  // namespace tavro_core::library
