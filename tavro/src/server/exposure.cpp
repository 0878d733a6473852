/*
 * Sorts a listen address into private, wildcard or specific, and words a note for the last two.
 * Whether the process runs in a container matters only for the wildcard.
 */
#include "server/exposure.h"

#include "config/socket_address.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tavro::server {

using tavro_core::log::Level;

std::optional<ExposureNote> exposure_note(const tavro_core::config::SocketAddress& listen, bool in_container) {
  const auto& o = listen.octets;
  bool unspecified = false;
  if (!listen.v6) {
    if (o[0] == 127) return std::nullopt;
    // The mask keeps the top two bits of the second octet, as a /10 needs: 100.100 gives 0x40 and
    // passes, 100.128 gives 0x80 and is noted.
    if (o[0] == 100 && (o[1] & 0xC0) == 0x40) return std::nullopt;
    unspecified = o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0;
  } else {
    const bool leading_zero = std::all_of(o.begin(), o.begin() + 15, [](auto b) { return b == 0; });
    if (leading_zero && o[15] == 1) return std::nullopt;
    if (o[0] == 0xfd && o[1] == 0x7a && o[2] == 0x11 && o[3] == 0x5c && o[4] == 0xa1 && o[5] == 0xe0) {
      return std::nullopt;
    }
    unspecified = leading_zero && o[15] == 0;
  }
  if (unspecified) {
    // Inside a container the wildcard covers only the container's networks; port publishing
    // decides the reach, hence no warning.
    if (in_container) {
      return ExposureNote{Level::Info,
                          "listening on every network of the container: publish the port only on the host's "
                          "Tailscale address (or use host networking with that address)"};
    }
    return ExposureNote{Level::Warn,
                        "listening on every network of this machine without HTTPS: fine at home, never on a "
                        "machine reachable from the internet (prefer its Tailscale address)"};
  }
  return ExposureNote{Level::Warn, fmt::format("listening on {} without HTTPS: make sure only trusted networks reach it",
                                               tavro_core::config::host_text(listen))};
}

bool running_in_container() {
  for (const char* marker : {"/.dockerenv", "/run/.containerenv"}) {
    std::error_code ec;
    const auto status = std::filesystem::status(marker, ec);
    if (!ec && std::filesystem::exists(status)) return true;
  }
  return false;
}

}  // namespace tavro::server
