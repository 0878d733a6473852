#include "server/subsonic/auth.h"

#include "base/log.h"
#include "base/text.h"
#include "config/queries.h"
#include "config/socket_address.h"
#include "library/db/ids.h"
#include "library/db/libraries.h"
#include "library/db/users.h"
#include "server/limiter.h"
#include "server/state.h"
#include "server/subsonic/envelope.h"

#include <fmt/core.h>

#include <cassert>
#include <chrono>
#include <optional>

namespace tavro::server::subsonic::auth {
namespace {

namespace log = tavro_core::log;
namespace text = tavro_core::text;
namespace config = tavro_core::config;
namespace library = tavro_core::library;
namespace users = tavro_core::library::users;

constexpr std::string_view kTarget = "tavro::server::subsonic::auth";
// How long a sign-in waits for the places of checks ahead of it to settle
// before it is refused: a few password checks on a loaded machine (one takes
// ~35 ms on an idle one, several times that under a sanitiser).
constexpr auto kSettleWait = std::chrono::seconds(2);

ApiError wrong_password() { return ApiError(ErrorCode::WrongCredentials, "wrong username or password"); }

// Whether a refusal counts toward a lock-out: only guesses do.
bool counted(const ApiError& error) {
  return error.code == static_cast<std::uint32_t>(ErrorCode::WrongCredentials) ||
         error.code == static_cast<std::uint32_t>(ErrorCode::InvalidKey);
}

// How the log names what was sent: never the password, never the whole key.
std::string credentials(const Params& params) {
  if (const auto key = params.get("apiKey")) {
    std::size_t chars = 0;
    std::size_t prefix = 0;  // bytes of the first six characters
    for (std::size_t pos = 0; pos < key->size(); ++chars) {
      text::next_code_point(*key, pos);
      if (chars < 6) prefix = pos;
    }
    return fmt::format("key {}… ({} characters)", text::escape_controls(key->substr(0, prefix)), chars);
  }
  if (const auto user = params.get("u")) return fmt::format("user '{}'", text::escape_controls(*user));
  return "no credentials";
}

std::string lock_out_subject(const registry::SignInKey& key) {
  if (key.kind == registry::SignInKey::Kind::Address) return fmt::format("from {}", key.value);
  return fmt::format("for user '{}'", text::escape_controls(key.value));
}

struct Signed {
  std::string name;
  std::string device;
  std::string label;
};

std::expected<Signed, ApiError> check_key(std::string_view key, const Params& params, const config::ServerConfig& cfg,
                                          PooledDb& db) {
  if (params.has("u")) return std::unexpected(ApiError(ErrorCode::KeyAndUser, "send either apiKey or a user name, not both"));
  auto found = users::verify_key(db.db, key);
  if (!found) return std::unexpected(server_error(library::to_string(found.error())));
  if (!*found || config::find_user(cfg, (*found)->user) == nullptr) {
    return std::unexpected(ApiError(ErrorCode::InvalidKey, "invalid API key"));
  }
  return Signed{(*found)->user, fmt::format("key:{}", (*found)->id), (*found)->label};
}

std::expected<Signed, ApiError> check_password(const Params& params, const config::ServerConfig& cfg, PooledDb& db,
                                               std::unique_lock<std::mutex>& db_lock, users::LoginCache& logins,
                                               std::string_view address) {
  const auto user = params.get("u");
  if (!user) return std::unexpected(missing_parameter("u"));
  const auto sent = params.get("p");
  if (params.has("t") && !sent) {
    return std::unexpected(
        ApiError(ErrorCode::TokenNotSupported, "token sign-in is not supported: use an API key or the password"));
  }
  if (!sent) return std::unexpected(missing_parameter("p"));
  std::string password(*sent);
  if (sent->starts_with("enc:")) {
    auto decoded = tavro_core::ids::hex_decode(sent->substr(4));
    if (!decoded) return std::unexpected(wrong_password());
    password = std::move(*decoded);
  }

  auto pending = users::begin_login(logins, db.db, *user, password, std::chrono::steady_clock::now());
  if (!pending) return std::unexpected(server_error(library::to_string(pending.error())));
  bool passed = pending->cached;
  if (!passed) {
    // The hash is a copy: the slow check needs neither the connection nor the lock.
    db_lock.unlock();
    passed = users::finish_login(logins, *pending, *user, password, std::chrono::steady_clock::now());
    db_lock.lock();
  }
  if (!passed || config::find_user(cfg, *user) == nullptr) return std::unexpected(wrong_password());
  const std::string client = client_name(params);
  return Signed{std::string(*user), fmt::format("app:{}@{}", client, address), client};
}

}  // namespace

std::string client_name(const Params& params) {
  const auto c = params.get("c");
  return c ? std::string(*c) : std::string("an app");
}

std::expected<AuthUser, ApiError> authenticate(const Params& params, const config::ServerConfig& cfg, PooledDb& db,
                                               std::unique_lock<std::mutex>& db_lock, users::LoginCache& logins,
                                               registry::SignInLimiter& limiter, const config::SocketAddress& client) {
  assert(db_lock.owns_lock() && db_lock.mutex() == &db.mutex);
  const auto settings = registry::sign_in_settings(cfg);
  const std::string address = config::host_text(client);
  const auto key = params.get("apiKey");
  const std::optional<std::string_view> limited_user = key ? std::nullopt : params.get("u");

  // The check and the guess's place in the counts are one step: a burst of
  // guesses checked side by side cannot pass the limit.
  const auto waited_until = std::chrono::steady_clock::now() + kSettleWait;
  auto begun = registry::begin_sign_in(limiter, settings, client, limited_user, std::chrono::steady_clock::now());
  // Held only by checks still running (right passwords among them, after a
  // restart): wait for them, without the database, which they need to end.
  while (begun.blocked.settling && std::chrono::steady_clock::now() < waited_until) {
    db_lock.unlock();
    registry::await_settling(limiter, begun.settles, waited_until);
    db_lock.lock();
    begun = registry::begin_sign_in(limiter, settings, client, limited_user, std::chrono::steady_clock::now());
  }
  if (begun.blocked) {
    return std::unexpected(ApiError(ErrorCode::WrongCredentials, "too many failed sign-ins: try again later"));
  }

  auto checked = key ? check_key(*key, params, cfg, db) : check_password(params, cfg, db, db_lock, logins, address);
  std::optional<library::UserId> id;
  if (checked) {
    auto found = library::user_id(db.db, checked->name);
    if (!found) {
      checked = std::unexpected(server_error(library::to_string(found.error())));
    } else if (!*found) {
      checked = std::unexpected(wrong_password());
    } else {
      id = **found;
    }
  }

  if (!checked) {
    const ApiError& refusal = checked.error();
    log::warn(kTarget, "sign-in refused from {}, {}: {} (code {})", address, credentials(params), refusal.message,
              refusal.code);
    if (counted(refusal)) {
      const auto locked = begun.ticket.failed(settings, std::chrono::steady_clock::now());
      for (const auto& k : locked) {
        log::warn(kTarget, "{} failed sign-ins {} in {} minutes: refused until older ones expire", settings.attempts,
                  lock_out_subject(k), cfg.server.sign_in_window_minutes);
      }
    }
    return std::unexpected(refusal);
  }

  begun.ticket.give_back();
  registry::clear_sign_in_failures(limiter, client);
  return AuthUser{std::move(checked->name), std::move(checked->device), std::move(checked->label), *id};
}

}  // namespace tavro::server::subsonic::auth
