#pragma once
// The body of the blocking task of every API call: the extension list
// without sign-in, else the configuration snapshot, a free connection of the
// pool and its lock, the sign-in and the method's handler found by its name.

#include "config/server_config.h"
#include "server/state.h"
#include "server/subsonic/api_error.h"
#include "server/subsonic/media.h"
#include "server/subsonic/params.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace tavro::server::subsonic {

// A stream refused by the account's stream limit: answered with HTTP 429.
struct StreamRefused {
  std::string message;                  // the stream registry's refusal text (code 50)
  std::vector<std::string> playing_on;  // labels of the devices already playing
  std::chrono::seconds retry_after{1};  // until the first of them expires
};

// What one method yields to the endpoint: its answer (as a rule an object
// whose members join the envelope), its refusal, a refused stream, or a file
// or cover to send once the database lock is given back.
using MethodOutcome = std::variant<nlohmann::json, ApiError, StreamRefused, media::MediaAnswer>;

// Takes what the endpoint moved into the task. Signs every method in before
// its name is looked at, so an unknown name reveals nothing to a stranger.
// Holds its connection's lock from the sign-in to the end of the method (the
// sign-in lets it go while a password hash is checked). A handler that
// throws leaves the lock usable: its transactions roll back as they unwind.
MethodOutcome dispatch_method(std::string method, Params params, tavro_core::config::SocketAddress client,
                              ServerState state);

}  // namespace tavro::server::subsonic
