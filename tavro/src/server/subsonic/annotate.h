#pragma once
// The methods that change the signed-in user's own marks on the library:
// stars of songs, albums and artists, and counted plays. Every id of a
// request is resolved before anything changes, so a bad id changes nothing.

#include "server/subsonic/envelope.h"

namespace tavro::server::subsonic {

struct MethodContext;

namespace userdata {

// "star" (`on`) and "unstar": every `id`, `albumId` and `artistId`, each
// classified by its own form ("ar-" artist, "al-" album, else a song).
MethodResult star(const MethodContext& context, bool on);

// "scrobble": one play per `id` at the `time` of the same position
// (milliseconds) or now; `submission=false` records nothing.
MethodResult scrobble(const MethodContext& context);

}  // namespace userdata
}  // namespace tavro::server::subsonic
