/*
 * Loads the server's configuration, derives the address to probe from its listen address and
 * checks the server there, then reports in one line: "ok" on standard output with status 0, or the
 * reason on standard error with status 1.
 */
#include "cli/commands.h"

#include "config/live.h"
#include "config/socket_address.h"
#include "server/health_check.h"

#include <fmt/core.h>

#include <cstdio>

namespace tavro::cli {

int run_health(const std::filesystem::path& config_path) {
  auto live = tavro_core::config::LiveConfig::load(config_path);
  if (!live) {
    std::fputs(fmt::format("tavro health: {}\n", live.error().message()).c_str(), stderr);
    return 1;
  }
  const auto target = server::health_target((*live)->current()->server.listen);
  const std::string address = tavro_core::config::to_string(target);
  if (auto healthy = server::check_health(target); !healthy) {
    std::fputs(fmt::format("tavro health: http://{}: {}\n", address, healthy.error()).c_str(), stderr);
    return 1;
  }
  std::fputs(fmt::format("ok: http://{}\n", address).c_str(), stdout);
  return 0;
}

}  // namespace tavro::cli
