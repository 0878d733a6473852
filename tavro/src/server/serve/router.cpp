#include "server/serve/router.h"

#include "server/routes.h"
#include "server/subsonic/endpoint.h"
#include "server/subsonic/upload.h"

#include <chrono>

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

}  // namespace tavro::server
