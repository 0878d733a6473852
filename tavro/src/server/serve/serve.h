#pragma once
// The headless server's start and stop.

#include "base/log.h"

#include <filesystem>
#include <string_view>

namespace tavro::server {

// Runs the whole server on the calling thread until SIGINT or SIGTERM, printing
// its own messages. Returns 0 after an orderly stop, 1 after any failure.
int run_serve(const std::filesystem::path& config_path);

// The console logger's rule: info and more severe, targets beginning "tavro".
bool console_accepts(tavro_core::log::Level level, std::string_view target);

// Makes every accepted record one line on standard error:
// "tavro serve: INFO: message".
void install_console_logger();

}  // namespace tavro::server
