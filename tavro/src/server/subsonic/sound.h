#pragma once
// Radio and sound: a song's sound profile with the songs that sound most
// like it, and radio lists of songs similar to a song, an album or an
// artist, from the features the levels thread measured. Without features
// the lists fall back to a random draw of playable songs.

#include "server/subsonic/envelope.h"
#include "server/subsonic/objects.h"

#include <memory>

namespace tavro_core::radio {
struct FeatureIndex;
}

namespace tavro::server::subsonic {

struct MethodContext;

// The shared feature index for what is stored now (rebuilt when that changed).
ApiResult<std::shared_ptr<const tavro_core::radio::FeatureIndex>> feature_index(const MethodContext& context);

namespace radio {

MethodResult get_song_sound(MethodContext& context);
// getSimilarSongs and getSimilarSongs2; the answer's member is named after
// the method.
MethodResult get_similar_songs(MethodContext& context);

}  // namespace radio
}  // namespace tavro::server::subsonic
