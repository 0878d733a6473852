/*
 * Answers health checks and unknown paths; both handlers build their body through json_response,
 * which turns a failed serialisation into an error answer instead of letting the exception out.
 */
#include "server/routes.h"

#include "base/version.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace tavro::server {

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
  // A rejected edit changes `config` alone; `status` stays "ok". A `now` before the start reports
  // 0 seconds.
  nlohmann::json answer = {
      {"app", "tavro"},
      {"config", rejected ? "last edit rejected" : "ok"},
      {"status", "ok"},
      {"uptime_secs", up < 0 ? 0 : up},
      {"version", tavro_core::base::kVersion},
  };
  return json_response(answer);
}

Response not_found_handler() {
  Response response = json_response(nlohmann::json{{"error", "not found"}});
  // Set afterwards, since json_response takes no status.
  response.status = 404;
  return response;
}

}  // namespace tavro::server
