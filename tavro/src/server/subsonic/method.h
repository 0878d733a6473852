#pragma once
// What a method handler sees: the locked database, the signed-in user, the
// configuration snapshot of this call, the parameters and the server state.
// Handlers answer a MethodResult (a JSON value or an ApiError); the media
// methods have answers of their own.

#include "config/server_config.h"
#include "library/db/db.h"
#include "server/state.h"
#include "server/subsonic/auth.h"
#include "server/subsonic/envelope.h"
#include "server/subsonic/params.h"

#include <mutex>
#include <string_view>

namespace tavro::server::subsonic {

// Borrowed for the duration of one call.
struct MethodContext {
  tavro_core::library::LibraryDb& db;  // one connection of the pool, this call's alone while locked
  // Holds the connection's lock on entry. A handler that then waits on
  // something slow outside the database (a web lookup) may let it go; it
  // must not touch `db` afterwards.
  std::unique_lock<std::mutex>& db_lock;
  const AuthUser& user;
  const tavro_core::config::ServerConfig& config;  // a reload during the call does not change it
  const Params& params;
  const ServerState& state;
  std::string_view method;  // the name called, without ".view"; tells shared handlers apart
};

}  // namespace tavro::server::subsonic
