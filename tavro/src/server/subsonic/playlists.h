#pragma once
// The playlist methods: each user's private playlists. Another user's
// playlist is answered exactly like one that does not exist; playlists are
// never public.

#include "server/subsonic/envelope.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavro_core::library {
struct Playlist;
namespace query {
struct Track;
}
}  // namespace tavro_core::library

namespace tavro::server::subsonic {

struct MethodContext;

namespace browse {
struct Annotations;
}

namespace userdata {

MethodResult get_playlists(const MethodContext& context);
MethodResult get_playlist(const MethodContext& context);
// Creates a playlist, or with `playlistId` replaces the songs of one.
MethodResult create_playlist(const MethodContext& context);
MethodResult update_playlist(const MethodContext& context);
MethodResult delete_playlist(const MethodContext& context);

// A signed 64-bit decimal; code 70 "playlist not found" for any other text.
std::expected<std::int64_t, ApiError> parse_playlist_id(std::string_view text);

// The playlist object; with `songs` its "entry" array and, for a first
// song, "coverArt".
nlohmann::json playlist_object(std::string_view owner, const tavro_core::library::Playlist& playlist,
                               std::optional<std::span<const tavro_core::library::query::Track>> songs,
                               const browse::Annotations& annotations);

}  // namespace userdata
}  // namespace tavro::server::subsonic
