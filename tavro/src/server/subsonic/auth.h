#pragma once
// Signing one API request in: a device key (apiKey), or a user name with
// its password (u and p, plain or hex after "enc:"). The Subsonic token
// scheme (t and s) is refused. The sign-in limiter is asked first and the
// request's place in its counts taken in the same step; a guess that fails
// keeps it, anything else gives it back; every refusal is logged without
// the password or the whole key.

#include "config/server_config.h"
#include "library/db/db.h"
#include "server/subsonic/api_error.h"
#include "server/subsonic/params.h"

#include <expected>
#include <mutex>
#include <string>

namespace tavro_core::library::users {
class LoginCache;
}

namespace tavro::server {
struct PooledDb;
namespace registry {
class SignInLimiter;
}
}  // namespace tavro::server

namespace tavro::server::subsonic {

struct AuthUser {
  std::string name;          // the configured user name, or the device key's owner
  std::string device;        // "app:{client}@{address}" for a password, "key:{id}" for a device key
  std::string device_label;  // shown to the user's other devices: the client name, or the key's label
  tavro_core::library::UserId user_id;
};

namespace auth {

// The client name: the first `c`, or "an app".
std::string client_name(const Params& params);

// `db_lock` holds `db.mutex` on entry and again on return (the same
// connection); it is let go only while a password's Argon2id hash is
// checked, so a burst of wrong passwords does not hold a connection. The client address is the
// peer's, an IPv4-mapped IPv6 address already folded to IPv4.
std::expected<AuthUser, ApiError> authenticate(const Params& params, const tavro_core::config::ServerConfig& config,
                                               PooledDb& db, std::unique_lock<std::mutex>& db_lock,
                                               tavro_core::library::users::LoginCache& logins,
                                               registry::SignInLimiter& limiter,
                                               const tavro_core::config::SocketAddress& client);

}  // namespace auth
}  // namespace tavro::server::subsonic
