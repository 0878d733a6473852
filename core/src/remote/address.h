#pragma once
// Server addresses as the remote client stores and sends them, and the
// encoding of request queries.

#include "remote/error.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::remote {

// The address as typed or stored, as "http://" or "https://" followed by the
// host and optional port: white space at both ends and every trailing "/"
// removed, "http://" assumed without a scheme. Fails with BadAddress for an
// empty text or one whose host part is empty or holds "/", "?", "#", "@" or
// white space.
std::expected<std::string, RemoteError> normalize_address(std::string_view text);

// A short warning when a normalised address sends the device key unencrypted
// beyond the user's own network: "http://" to a host that is neither a
// loopback or private address nor a local name.
std::optional<std::string> plain_text_warning(std::string_view address);

// UTF-8 bytes percent-encoded: letters, digits and "-._~!*()" kept, every
// other byte as "%XX" (a space is "%20").
std::string percent_encode(std::string_view text);

}  // namespace tavro_core::remote
