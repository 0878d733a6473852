#include "server/routes.h"

#include "cli/grammar.h"
#include "server/subsonic/endpoint.h"
#include "server/subsonic/upload.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace tavro::server {

Router build_router(const ServerState& state) {
  Router router;
  router.add({.path = "/health",
              .methods = {"GET"},
              .runs = Runs::Inline,
              .handler = [state](const Request&) { return health_handler(state, std::chrono::steady_clock::now()); }});
  // The Subsonic API: "/rest/{method}" for every HTTP method, and
  // "/tavro/upload" for PUT and POST, whose body goes to disk as it comes.
  subsonic::mount_rest(router, state);
  subsonic::upload::mount_upload(router, state);
  router.set_fallback([](const Request&) { return not_found_handler(); });
  return router;
}

Response json_response(const nlohmann::json& value) {
  Response response;
  try {
    response.body = value.dump();
    response.content_type = "application/json";
  } catch (const std::exception& e) {
    response.status = 500;
    response.content_type = "text/plain; charset=utf-8";
    response.body = e.what();
  }
  return response;
}

Response health_handler(const ServerState& state, std::chrono::steady_clock::time_point now) {
  const bool rejected = state.config->last_rejection().has_value();
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(now - state.started).count();
  nlohmann::json answer = {
      {"app", "tavro"},
      {"config", rejected ? "last edit rejected" : "ok"},
      {"status", "ok"},
      {"uptime_secs", up < 0 ? 0 : up},
      {"version", cli::kVersion},
  };
  return json_response(answer);
}

Response not_found_handler() {
  Response response = json_response(nlohmann::json{{"error", "not found"}});
  response.status = 404;
  return response;
}

}  // namespace tavro::server
