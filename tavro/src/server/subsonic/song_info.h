#pragma once
// getSongInfo: what the lookups cache knows of a song and its artist. The
// answer never waits for the web; when information lookups are on and the
// cache is not fresh, a lookup is queued and the answer says "pending".

#include "server/subsonic/envelope.h"

namespace tavro::server::subsonic {

struct MethodContext;

namespace info {

MethodResult get_song_info(MethodContext& context);

}  // namespace info
}  // namespace tavro::server::subsonic
