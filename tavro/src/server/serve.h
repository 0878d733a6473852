#pragma once
// The headless server's start.

#include <filesystem>

namespace tavro::server {

// Runs the whole server on the calling thread until it stops, printing its
// own messages. Returns 0 after a normal stop (Ctrl+C), 1 when it cannot start.
int run_serve(const std::filesystem::path& config_path);

}  // namespace tavro::server
