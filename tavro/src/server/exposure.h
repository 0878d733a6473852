#pragma once
// How exposed a listen address is, said once at start: nothing for this
// machine and the tailnet's ranges, a warning for anything wider.

#include "base/log.h"
#include "config/server_config.h"

#include <optional>
#include <string>

namespace tavro::server {

struct ExposureNote {
  tavro_core::log::Level level = tavro_core::log::Level::Warn;
  std::string text;
  friend bool operator==(const ExposureNote&, const ExposureNote&) = default;
};

// None for loopback (127.0.0.0/8, ::1) and the tailnet ranges (100.64.0.0/10,
// fd7a:115c:a1e0::/48). An IPv4-mapped IPv6 address is judged as IPv6.
std::optional<ExposureNote> exposure_note(const tavro_core::config::SocketAddress& listen, bool in_container);

// True when "/.dockerenv" or "/run/.containerenv" exists.
bool running_in_container();

}  // namespace tavro::server
