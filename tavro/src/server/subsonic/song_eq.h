#pragma once
// The user's equaliser setting per song: getSongEq answers the stored
// choice or an automatic suggestion (learnt from the user's choices for
// songs that sound alike, else from the genre), setSongEq stores one,
// clearSongEqs deletes them all.

#include "server/subsonic/envelope.h"
#include "settings/eq_choice.h"

#include <expected>
#include <string>
#include <string_view>

namespace tavro::server::subsonic {

struct MethodContext;

namespace autoeq {

// The `eq` parameter: an object {"preampDb", "gainsDb" (ten numbers),
// "preset" (string or null, optional)} or the array [preamp, gains,
// preset]. Refusals are the messages sent with code 10 ("eq: …").
std::expected<tavro_core::autoeq::EqChoice, std::string> parse_eq(std::string_view text);

MethodResult get_song_eq(MethodContext& context);
MethodResult set_song_eq(MethodContext& context);
MethodResult clear_song_eqs(MethodContext& context);

}  // namespace autoeq
}  // namespace tavro::server::subsonic
