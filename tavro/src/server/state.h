#pragma once
// What every request handler of the server shares. Each member is a shared
// handle, so a copy of the state is cheap and sees the same objects; each
// object does its own locking.

#include "config/live.h"
#include "library/users.h"
#include "server/db_pool.h"
#include "server/limiter.h"
#include "server/registry.h"
#include "server/upload_reservations.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace tavro::server {

// True while the indexer scans. The indexer writes it; the levels thread and
// the scan-status method read it. It orders no other data.
using ScanningFlag = std::shared_ptr<std::atomic<bool>>;

// The feature-index cache and the lookup clients join this state as they
// are built.
struct ServerState {
  std::shared_ptr<tavro_core::config::LiveConfig> config;
  std::shared_ptr<DbPool> db;  // the API methods' connections
  std::shared_ptr<tavro_core::library::users::LoginCache> logins;
  // Made with the state, so every server starts with an empty one.
  std::shared_ptr<registry::SignInLimiter> sign_ins = registry::new_sign_in_limiter();
  // Playing devices per account; empty at start like the limiter.
  std::shared_ptr<registry::StreamRegistry> streams = registry::new_stream_registry();
  // Bytes of running uploads per account; empty at start too.
  std::shared_ptr<registry::UploadReservations> uploads = registry::new_upload_reservations();
  ScanningFlag scanning;
  std::chrono::steady_clock::time_point started;  // for the health answer's uptime
};

}  // namespace tavro::server
