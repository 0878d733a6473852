#pragma once
// The server's small answers of its own: the health check, the fallback for
// unknown paths and JSON answers. The routes are in serve/router.h.

#include "server/http.h"
#include "server/state.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>

namespace tavro::server {

// Status 200, "application/json", the value serialised (objects with their
// keys in byte order). A value that cannot be serialised (text that is not
// UTF-8) gives 500 with the serialiser's message as plain text.
Response json_response(const nlohmann::json& value);

// {"app":"tavro","config":"ok"|"last edit rejected","status":"ok","uptime_secs":N,"version":…}
Response health_handler(const ServerState& state, std::chrono::steady_clock::time_point now);

// 404 {"error":"not found"}.
Response not_found_handler();

}  // namespace tavro::server
