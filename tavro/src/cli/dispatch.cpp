/*
 * Turns a parsed command line into one run of the program and returns its exit status. Without a
 * command the files go to the window; otherwise a visit over the command variant selects the
 * branch by type at compile time. The server commands pass through one helper that settles the
 * configuration path first, so their runners receive a path and never an empty optional.
 */
#include "cli/dispatch.h"

#include "cli/commands.h"
#include "config/load.h"
#include "server/serve/serve.h"

#include <cstdio>
#include <type_traits>
#include <utility>

namespace tavro::cli {
namespace {

template <typename Run>
int with_config_path(const std::optional<std::filesystem::path>& given, Run run) {
  const auto path = server_config_path(given);
  if (!path) {
    std::fputs("tavro: no config folder; pass --config\n", stderr);
    return 1;
  }
  return run(*path);
}

}  // namespace

std::optional<std::filesystem::path> server_config_path(const std::optional<std::filesystem::path>& given) {
  if (given) return given;
  return tavro_core::config::default_server_config_path();
}

int dispatch(Cli cli) {
  if (!cli.command) return run_window(cli.files);
  return std::visit(
      [](auto& command) -> int {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, CliCommand::Play>) {
          return run_play(command);
        } else if constexpr (std::is_same_v<T, CliCommand::Library>) {
          return run_library(command);
        } else if constexpr (std::is_same_v<T, CliCommand::Serve>) {
          return with_config_path(command.config, [](const auto& path) { return server::run_serve(path); });
        } else if constexpr (std::is_same_v<T, CliCommand::Backup>) {
          return with_config_path(command.config, [](const auto& path) { return run_backup(path); });
        } else if constexpr (std::is_same_v<T, CliCommand::Health>) {
          return with_config_path(command.config, [](const auto& path) { return run_health(path); });
        } else {
          // Stops the build when the variant gains a command type without a branch of its own,
          // which would otherwise be sent to run_user.
          static_assert(std::is_same_v<T, CliCommand::User>);
          return with_config_path(command.config,
                                  [&command](const auto& path) { return run_user(command.command, path); });
        }
      },
      cli.command->value);
}

}  // namespace tavro::cli
