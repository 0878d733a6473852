#pragma once
// The text form of a listen address: "127.0.0.1:4747" or "[::1]:4747".

#include "config/server_config.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::config {

// An IPv4 address in dotted decimal or an IPv6 address in square brackets,
// then ":" and a decimal port from 0 to 65535. Nothing else is accepted: no
// host names, no missing port, no surrounding spaces.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The address part alone ("127.0.0.1", "::1").
std::string host_text(const SocketAddress& address);
// The form parse_socket_address reads.
std::string to_string(const SocketAddress& address);

}  // namespace tavro_core::config
