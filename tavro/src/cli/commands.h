#pragma once
// The paths the entry point hands over to. Each runs to completion on the
// main thread and returns the process's exit status (0 success, 1 failure).

#include "cli/args.h"

#include <filesystem>
#include <vector>

namespace tavro::cli {

// No command: hand the files to a running window, or open the window.
int run_window(const std::vector<std::filesystem::path>& files);

// `play`: the terminal player.
int run_play(const CliCommand::Play& options);

// `library scan|stats|search`, including choosing and opening the index.
int run_library(const CliCommand::Library& options);

// `backup` and `health`, given the server configuration path already
// resolved (the `--config` value, else the default).
int run_backup(const std::filesystem::path& config_path);
int run_health(const std::filesystem::path& config_path);

// `user list|passwd|key …`, given the resolved server configuration path.
int run_user(const UserCommand& command, const std::filesystem::path& config_path);

}  // namespace tavro::cli
