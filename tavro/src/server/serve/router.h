#pragma once
// The server's routes: its own small answers and the API mounted on them.

#include "server/http.h"
#include "server/state.h"

namespace tavro::server {

// "/health" (GET and HEAD), the API's "/rest/{method}", the upload path
// and the 404 fallback.
Router build_router(const ServerState& state);

}  // namespace tavro::server
