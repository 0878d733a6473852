#include "config/socket_address.h"

#include "base/numbers.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace tavro_core::config {

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port_text = text.substr(colon + 1);
  // parse_u16 would take a leading "+"; a port is digits only.
  if (port_text.empty() || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto port = base::parse_u16(port_text);
  if (!port) return std::nullopt;

  std::string_view host = text.substr(0, colon);
  SocketAddress out;
  out.port = *port;
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    out.v6 = true;
  }
  // inet_pton takes exactly the standard notations: four decimal parts for
  // IPv4, no zone index for IPv6.
  const std::string host_z(host);
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, host_z.c_str(), out.octets.data()) != 1) return std::nullopt;
  return out;
}

std::string host_text(const SocketAddress& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.octets.data(), buffer, sizeof buffer) == nullptr) {
    return {};  // cannot happen: the buffer fits every address
  }
  return buffer;
}

std::string to_string(const SocketAddress& address) {
  return address.v6 ? fmt::format("[{}]:{}", host_text(address), address.port)
                    : fmt::format("{}:{}", host_text(address), address.port);
}

}  // namespace tavro_core::config
