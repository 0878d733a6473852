#pragma once
// The methods that say what the server is: ping and the OpenSubsonic
// extension list.

#include "server/subsonic/method.h"

#include <nlohmann/json_fwd.hpp>

namespace tavro::server::subsonic {

// An empty object: the envelope alone says "ok".
MethodResult ping(MethodContext& context);

// {"openSubsonicExtensions": [{"name": …, "versions": [1]}, …]}; answered
// to every client, signed in or not.
nlohmann::json open_subsonic_extensions();

}  // namespace tavro::server::subsonic
