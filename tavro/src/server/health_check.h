#pragma once
// The client side of the health check: asks a server on this machine for
// "/health" over a plain socket, without any HTTP library, as a service
// manager's check would.

#include "config/server_config.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tavro::server {

// The address to ask: an unspecified listen address becomes the loopback
// address of its family (0.0.0.0 → 127.0.0.1, :: → ::1); the port stays.
tavro_core::config::SocketAddress health_target(const tavro_core::config::SocketAddress& listen);

// Healthy when the answer is at least 12 bytes, begins "HTTP/1.1 200" and
// holds "status":"ok" anywhere; otherwise "unexpected answer: " and its first
// line, or "(nothing)" for an empty answer.
std::expected<void, std::string> judge_health_answer(std::string_view answer);

// Connects (at most `timeout`), sends the request, reads the answer to its
// end or 64 KiB (each read waits at most `timeout`) and judges it. The error
// is the text to show after the address.
std::expected<void, std::string> check_health(const tavro_core::config::SocketAddress& target,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tavro::server
