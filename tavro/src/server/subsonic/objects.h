#pragma once
// The song, album and artist objects every listing answer is built from, the
// per-answer snapshot of the user's stars, plays and levels that decorates
// them, and the look-ups of a song or an album by its API id within the
// user's libraries.
//
// Ids: a song is the decimal track id; artists "ar-" and albums "al-"
// followed by hex (ids.h); the cover art of a song or album is its album id,
// of an artist its artist id; a music folder is the library's row id.

#include "library/db/db.h"
#include "library/db/measurements.h"
#include "library/db/paths.h"
#include "library/query/plays.h"
#include "library/query/query.h"
#include "library/users/stars.h"
#include "server/subsonic/api_error.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro_core::config {
struct ServerConfig;
}

namespace tavro::server::subsonic {

struct MethodContext;

template <typename T>
using ApiResult = std::expected<T, ApiError>;

// The user's track with that id: a signed 64-bit decimal ("+" or "-" allowed,
// nothing else). Code 70 "song not found" for any other text and for a track
// the user may not see; the server error on a database error.
ApiResult<tavro_core::library::query::Track> find_song(tavro_core::library::LibraryDb& db,
                                                       tavro_core::library::UserId user, std::string_view id);
// The same for the request's required "id".
ApiResult<tavro_core::library::query::Track> song_of_id(const MethodContext& context);

// The file of a track among the caller's usable roots; code 70 "file not
// found" for every refusal of the resolver.
ApiResult<std::filesystem::path> song_file(std::span<const tavro_core::library::LibraryRoot> roots,
                                           const tavro_core::library::query::Track& track);

// The server error of a database failure (its text is logged, not sent).
ApiError database_error(const tavro_core::library::DbError& error);

namespace browse {

// The album key of the plays map: (album artist, title or none).
using AlbumKey = tavro_core::library::AlbumKey;
using AlbumKeyHash = tavro_core::library::AlbumKeyHash;
using AlbumKeyEqual = tavro_core::library::AlbumKeyEqual;
using AlbumKeyView = tavro_core::library::AlbumKeyView;
using AlbumPlayCount = tavro_core::library::AlbumPlayCount;

// Built once per answer for the signed-in user; dropped with the answer.
// Everything in it is read only for what the answer shows: the stars of the
// kinds of objects it holds and the levels of its songs, so an answer never
// reads every favourite or the levels of the whole library. The plays of
// songs and albums are the figures of every track and album the connection
// keeps until the next write (read in one pass after each write), shared,
// not copied.
struct Annotations {
  tavro_core::library::UserId user;
  tavro_core::library::StarredTimes starred;
  // By FavoriteKind: whether `starred` holds the stars of that kind (of
  // tracks: those of the songs given).
  std::array<bool, 3> stars_read{};
  // None until songs or albums are given; a key among their errors is never
  // shown (its answer fails).
  std::shared_ptr<const tavro_core::library::TrackPlayFigures> track_plays;
  std::shared_ptr<const tavro_core::library::AlbumPlayFigures> album_plays;
  std::unordered_map<std::int64_t, tavro_core::library::Level> levels;
};

// Whether the answer holds artist objects (their stars are then read).
enum class ShowsArtists { No, Yes };

// The plays and current levels of the `songs`, the plays of the `albums`
// and the stars of the kinds the answer shows. The first database error is
// the server error.
ApiResult<Annotations> load_annotations(tavro_core::library::LibraryDb& db, tavro_core::library::UserId user,
                                        std::span<const tavro_core::library::query::Track> songs = {},
                                        std::span<const tavro_core::library::query::Album> albums = {},
                                        ShowsArtists artists = ShowsArtists::No);

// Adds what more songs, albums or artists need to annotations already
// loaded.
ApiResult<void> add_shown(tavro_core::library::LibraryDb& db, Annotations& annotations,
                          std::span<const tavro_core::library::query::Track> songs,
                          std::span<const tavro_core::library::query::Album> albums = {},
                          ShowsArtists artists = ShowsArtists::No);

// The API's child of kind song.
nlohmann::json song_child(const tavro_core::library::query::Track& track, const Annotations& annotations);
// An album with both the folder-style and the ID3-style keys.
nlohmann::json album_child(const tavro_core::library::query::Album& album, const Annotations& annotations);
nlohmann::json artist_object(const tavro_core::library::query::Artist& artist, const Annotations& annotations);
// Arrays of the objects above, in the order given.
nlohmann::json song_children(std::span<const tavro_core::library::query::Track> tracks, const Annotations& annotations);
nlohmann::json album_children(std::span<const tavro_core::library::query::Album> albums, const Annotations& annotations);

// Gives the database lock back once a method has read all its answer shows:
// the objects are built from those copies, and other requests need not wait
// for that. The method must not touch the database afterwards.
void done_with_db(MethodContext& context);

// Adds "starred" to `object` when the item is starred; else leaves it. The
// stars of the item's kind must have been read (load_annotations).
void add_starred(const Annotations& annotations, const tavro_core::library::StarredItem& item,
                 nlohmann::json& object);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC of Unix seconds (years before 1 and after
// 9999 keep their digits).
std::string iso_time(std::int64_t seconds);

// By the stored lower-case file extension, compared exactly.
std::string_view content_type(std::string_view suffix);

// "Unknown album" in place of a missing title.
std::string_view album_title(const std::optional<std::string>& title);

struct MusicFolder {
  std::int64_t id = 0;  // the library's row id
  std::string name;     // its key in the configuration
};

// The configured libraries the user may see and the database knows, in the
// configuration's order.
ApiResult<std::vector<MusicFolder>> visible_libraries(tavro_core::library::LibraryDb& db,
                                                      const tavro_core::config::ServerConfig& config,
                                                      std::string_view user_name);

struct FoundAlbum {
  tavro_core::library::query::Album album;
  std::vector<tavro_core::library::query::Track> tracks;  // disc, track and title order
};

// The user's album with that API id: code 70 "album not found" for a text
// that is no album id and for an album the user does not have.
ApiResult<FoundAlbum> find_album(tavro_core::library::LibraryDb& db, tavro_core::library::UserId user,
                                 std::string_view id);

// offset + count over a list of `size` items, with the sum saturated, as a
// half-open range of positions within the list.
std::pair<std::size_t, std::size_t> page(std::size_t size, std::uint64_t offset, std::uint64_t count);

}  // namespace browse
}  // namespace tavro::server::subsonic
