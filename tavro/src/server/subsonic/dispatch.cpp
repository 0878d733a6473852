#include "server/subsonic/dispatch.h"

#include "server/limiter.h"
#include "server/subsonic/auth.h"
#include "server/subsonic/method.h"
#include "server/subsonic/system.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace tavro::server::subsonic {
namespace {

constexpr std::string_view kExtensions = "getOpenSubsonicExtensions";

MethodOutcome outcome(MethodResult result) {
  if (!result) return std::move(result.error());
  return std::move(*result);
}

// One method: its name and how it runs. Handlers that share code are told
// the name by MethodContext::method.
struct Method {
  std::string_view name;
  MethodOutcome (*run)(MethodContext&);
};

// By name. Every name not here is answered "… is not supported yet".
constexpr std::array kMethods = {
    Method{"ping", [](MethodContext& c) { return outcome(ping(c)); }},
};

const Method* find_method(std::string_view name) {
  const auto it = std::find_if(kMethods.begin(), kMethods.end(), [&](const Method& m) { return m.name == name; });
  return it == kMethods.end() ? nullptr : &*it;
}

}  // namespace

MethodOutcome dispatch_method(std::string method, Params params, tavro_core::config::SocketAddress client,
                              ServerState state) {
  // Needs neither configuration nor database: answered even while a slow
  // method holds the lock.
  if (method == kExtensions) return open_subsonic_extensions();

  // Taken before the database lock, so a reload never waits for a method.
  const auto config = state.config->current();
  std::unique_lock lock(state.db->mutex);
  auto user = auth::authenticate(params, *config, *state.db, lock, *state.logins, *state.sign_ins, client);
  if (!user) return std::move(user.error());

  const Method* found = find_method(method);
  if (found == nullptr) return ApiError(ErrorCode::Generic, fmt::format("{} is not supported yet", method));
  MethodContext context{state.db->db, lock, *user, *config, params, state, method};
  return found->run(context);
}

}  // namespace tavro::server::subsonic
