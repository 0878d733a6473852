#pragma once
// What every request handler of the server shares. Each member is a shared
// handle, so a copy of the state is cheap and sees the same objects; each
// object does its own locking.

#include "config/live.h"
#include "library/db/users.h"
#include "server/db_pool.h"
#include "server/limiter.h"
#include "server/registry.h"
#include "server/upload_reservations.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace tavro_core::lookup {
class LookupClient;
class LyricsClient;
}  // namespace tavro_core::lookup
namespace tavro_core::ahead {
class LookAhead;
}

namespace tavro::server {

class FeatureIndexCache;
class WebLookups;

// Made empty with every state; the lookup and lyrics clients and the
// look-ahead are made by `serve` (tests make their own or none).
std::shared_ptr<FeatureIndexCache> new_feature_index_cache();
std::shared_ptr<WebLookups> new_web_lookups();

// True while the indexer scans. The indexer writes it; the levels thread and
// the scan-status method read it. It orders no other data.
using ScanningFlag = std::shared_ptr<std::atomic<bool>>;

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
  // The radio's index of stored features, rebuilt when they change.
  std::shared_ptr<FeatureIndexCache> feature_index = new_feature_index_cache();
  // Without a client nothing is asked of the web, whatever the configuration says.
  std::shared_ptr<tavro_core::lookup::LyricsClient> lyrics;
  std::shared_ptr<tavro_core::lookup::LookupClient> lookups;
  // The information lookups that getSongInfo starts: a few threads, a bounded queue.
  std::shared_ptr<WebLookups> web_lookups = new_web_lookups();
  // Songs that start streaming go here; none: nothing is looked up ahead.
  std::shared_ptr<const tavro_core::ahead::LookAhead> ahead;
  std::chrono::steady_clock::time_point started;  // for the health answer's uptime
};

}  // namespace tavro::server
