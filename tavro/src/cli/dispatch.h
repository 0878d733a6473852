#pragma once
// The entry point's dispatch from the parsed command line to one path.

#include "cli/args.h"

#include <filesystem>
#include <optional>

namespace tavro::cli {

// The server configuration file of `serve`, `backup`, `health` and `user`:
// the given `--config` path unchanged (not checked here), else "server.toml"
// in the per-user configuration folder; none without either.
std::optional<std::filesystem::path> server_config_path(const std::optional<std::filesystem::path>& given);

// Runs the path the command line chose and returns its exit status. The
// server commands first resolve their configuration path; without one they
// print "tavro: no config folder; pass --config" and return 1.
int dispatch(Cli cli);

}  // namespace tavro::cli
