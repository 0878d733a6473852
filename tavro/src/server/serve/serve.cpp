#include "server/serve/serve.h"

#include "ahead/ahead.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/text.h"
#include "config/live.h"
#include "config/queries.h"
#include "config/socket_address.h"
#include "library/db/backup.h"
#include "library/db/db.h"
#include "library/db/libraries.h"
#include "library/db/users.h"
#include "lookup/client.h"
#include "lookup/lrclib.h"
#include "server/backups.h"
#include "server/db_pool.h"
#include "server/http_server.h"
#include "server/index.h"
#include "server/levels.h"
#include "server/serve/router.h"
#include "server/state.h"
#include "server/threads.h"
#include "server/web_lookups.h"
#include "upload/upload.h"

#include <fmt/core.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace tavro::server {
namespace {

namespace log = tavro_core::log;
namespace config = tavro_core::config;
namespace library = tavro_core::library;
namespace upload = tavro_core::upload;

constexpr std::string_view kTarget = "tavro::server";

constexpr std::string_view kSampleConfig =
    "tavro serve: create it, for example with just these two lines (the address is this machine's, from "
    "`tailscale ip -4`, or 127.0.0.1 for this machine only):\n"
    "\n"
    "[server]\n"
    "listen = \"127.0.0.1:4747\"\n"
    "\n"
    "Every option: docs/server.example.toml\n";

// A line that ends `serve`: no level.
void say(std::string_view text) {
  const std::string line = fmt::format("tavro serve: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Names the hosts the lookup clients call, as the settings give them.
void report_lookups(const config::ServerConfig& cfg, const std::filesystem::path& config_path) {
  const auto& services = cfg.lookups.services;
  const std::string lyrics_host = tavro_core::lookup::host_of(services.lrclib_url);
  if (cfg.lookups.lyrics) {
    log::info(kTarget, "lyrics: looked up on {} ([lookups] lyrics = true)", lyrics_host);
  } else {
    log::info(kTarget, "lyrics: only from .lrc files and tags; add [lookups] lyrics = true to {} for {}",
              config_path.string(), lyrics_host);
  }
  if (cfg.lookups.info) {
    log::info(kTarget, "info: looked up on {} and {} ([lookups] info = true)",
              tavro_core::lookup::host_of(services.musicbrainz_url), tavro_core::lookup::host_of(services.wikipedia_url));
  } else {
    log::info(kTarget, "info: only what was found before; add [lookups] info = true to {} for MusicBrainz and Wikipedia",
              config_path.string());
  }
}

void report_recovery(const std::filesystem::path& db_path, const library::DbRecovery& recovery) {
  if (recovery.moved_to) {
    log::warn(kTarget, "{} was unusable ({}); it was moved to {} and a new database started", db_path.string(),
              recovery.reason, recovery.moved_to->string());
  } else {
    log::warn(kTarget, "{} was unusable ({}); a new database started", db_path.string(), recovery.reason);
  }
}

// Users with a password or a device key; a failed look-up counts as one who cannot.
std::size_t users_who_can_sign_in(library::LibraryDb& db, const config::ServerConfig& cfg) {
  std::size_t count = 0;
  for (const auto& user : cfg.users) {
    const auto status = library::users::account_status(db, user.name);
    if (status && (status->has_password || status->keys > 0)) ++count;
  }
  return count;
}

// The temporary files of uploads cut short by a stop, before any upload
// can run. A folder that is missing or cannot be resolved is passed over.
void sweep_unfinished_uploads(const config::ServerConfig& cfg) {
  for (const auto& user : cfg.users) {
    const config::LibraryConfig* library = config::upload_library_of(cfg, user.name);
    if (library == nullptr) continue;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(library->path / cfg.quota.upload_dir, ec);
    if (ec || !std::filesystem::is_directory(status)) continue;
    auto folder = upload::resolve_folder(library->path, cfg.quota.upload_dir);
    if (!folder) continue;
    for (const auto& removed : upload::sweep_leftovers(*folder)) {
      log::info(kTarget, "removed an unfinished upload: {}", removed.string());
    }
  }
}

}  // namespace

bool console_accepts(log::Level level, std::string_view target) {
  return level <= log::Level::Info && target.size() >= 5 && target.substr(0, 5) == "tavro";
}

void install_console_logger() {
  log::set_max_level(log::Level::Info);
  log::set_sink([](log::Level level, std::string_view target, std::string_view message) {
    if (!console_accepts(level, target)) return;
    const std::string line = fmt::format("tavro serve: {}: {}\n", log::level_name(level), message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

int run_serve(const std::filesystem::path& config_path) {
  tavro_core::base::keep_freed_heap();
  // Each thread's arena keeps scraps of a flood of request bodies after they
  // are freed, which no trim gives back (measured after eight floods: ~6 MB
  // in each of some 20 arenas, 124 MB in all; with two arenas, 22 MB).
  (void)::mallopt(M_ARENA_MAX, 2);
  install_console_logger();

  auto loaded = config::LiveConfig::load(config_path);
  if (!loaded) {
    say(loaded.error().message());
    std::error_code ec;
    const auto status = std::filesystem::status(config_path, ec);
    if (ec || !std::filesystem::exists(status)) std::fputs(kSampleConfig.data(), stderr);
    return 1;
  }
  const std::shared_ptr<config::LiveConfig> live = std::move(*loaded);
  // Every exit from here on stops what was started so far, in the reverse
  // order of starting, as the handles go out of scope.
  config::WatchHandle watcher = config::LiveConfig::watch(live);

  const auto cfg = live->current();
  report_lookups(*cfg, config_path);
  const config::SocketAddress listen = cfg->server.listen;

  const auto db_path = tavro_core::backup::server_db_path(*cfg, config_path);
  if (!db_path) {
    say(db_path.error());
    return 1;
  }
  // Bound before the database is opened: a second server on the same
  // address must fail before it migrates, syncs or writes anything.
  auto listener = bind_listener(listen);
  if (!listener) {
    say(fmt::format("{}: {}", config::to_string(listen), listener.error().message()));
    return 1;
  }
  auto opened = library::open_db(*db_path);
  if (!opened) {
    say(fmt::format("{}: {}", db_path->string(), library::to_string(opened.error())));
    return 1;
  }
  if (opened->recovery) report_recovery(*db_path, *opened->recovery);
  library::LibraryDb db = std::move(opened->db);

  const auto synced = live->current();
  if (auto s = library::sync_server_accounts(db, *synced); !s) {
    say(fmt::format("{}: {}", db_path->string(), library::to_string(s.error())));
    return 1;
  }
  log::info(kTarget, "database {}; {} of {} users can sign in; {} libraries", db_path->string(),
            users_who_can_sign_in(db, *synced), synced->users.size(), synced->libraries.size());
  if (synced->users.empty()) log::warn(kTarget, "no users yet: add [[users]] to the config, then `tavro user passwd`");

  // One connection per API thread, so a method waits for none on another
  // thread; the first is the one opened above, migrated already.
  const RuntimeOptions runtime_options;
  auto pool = DbPool::open(std::move(db), *db_path, runtime_options.api_threads);
  if (!pool) {
    say(fmt::format("{}: {}", db_path->string(), library::to_string(pool.error())));
    return 1;
  }

  sweep_unfinished_uploads(*live->current());

  // What a burst of requests made the connections and the allocator hold
  // is given back once it is over.
  auto releaser = StoppableThread::start("tavro-idle", [connections = *pool](StopFlag stop) {
    connections->release_after_bursts(*stop);
  });
  if (!releaser) {
    say(fmt::format("cannot start the memory releaser: {}", releaser.error()));
    return 1;
  }

  const ScanningFlag scanning = std::make_shared<std::atomic<bool>>(false);

  auto indexer = StoppableThread::start("tavro-index", [live, db = *db_path, synced, scanning](StopFlag stop) {
    index::run_indexer(live, db, synced, scanning, std::move(stop));
  });
  if (!indexer) {
    say(fmt::format("cannot start the indexer: {}", indexer.error()));
    return 1;
  }

  auto levels = StoppableThread::start("tavro-levels", [db = *db_path, scanning](StopFlag stop) {
    levels::levels_thread(db, scanning, std::move(stop));
  });
  if (!levels) {
    say(fmt::format("cannot start volume levelling: {}", levels.error()));
    return 1;
  }

  auto backup_thread = BackupThread::start([live, config_path, db = *db_path](auto stop) {
    backups::backups_thread(live, config_path, db, std::move(stop));
  });
  if (!backup_thread) {
    say(fmt::format("cannot start backups: {}", backup_thread.error()));
    return 1;
  }

  const std::string contact(tavro_core::text::trim(cfg->lookups.contact));
  const std::optional<std::string_view> agent_contact =
      contact.empty() ? std::nullopt : std::optional<std::string_view>(contact);
  // The services' addresses are read here once: a reload does not move them.
  const auto& services = cfg->lookups.services;
  auto lyrics_client = std::make_shared<tavro_core::lookup::LyricsClient>(agent_contact, services.lrclib_url);
  auto lookup_client = std::make_shared<tavro_core::lookup::LookupClient>(
      agent_contact, tavro_core::lookup::services_of(services));
  auto ahead = tavro_core::ahead::LookAhead::start(*db_path, lyrics_client, lookup_client);
  if (!ahead) {
    say(fmt::format("cannot start lyrics lookups: {}", ahead.error()));
    return 1;
  }

  auto started = HttpRuntime::start(runtime_options);
  if (!started) {
    say(fmt::format("cannot start: {}", started.error()));
    return 1;
  }
  std::optional<HttpRuntime> runtime(std::move(*started));

  std::expected<void, std::error_code> served;
  bool lookups_ended = true;
  {
    ServerState state;
    state.config = live;
    state.db = std::move(*pool);
    state.logins = std::make_shared<library::users::LoginCache>(std::chrono::seconds(300));
    state.scanning = scanning;
    state.lyrics = std::move(lyrics_client);
    state.lookups = std::move(lookup_client);
    state.ahead = std::make_shared<const tavro_core::ahead::LookAhead>(std::move(ahead->sender));
    state.started = std::chrono::steady_clock::now();
    ServeOptions options;
    options.watch_signals = true;
    served = serve_http(*runtime, config_path, std::move(*listener), build_router(state), options);
    lookups_ended = state.web_lookups->stop(tavro_core::persist::kWorkerJoinLimit);
  }

  stop_thread(*levels);
  stop_thread(*indexer);
  stop_thread(*releaser);
  stop_backup_thread(*backup_thread);
  lookups_ended = ahead->thread.stop(tavro_core::persist::kWorkerJoinLimit) && lookups_ended;

  int result = 0;
  if (!served) {
    say(fmt::format("{}: {}", config::to_string(listen), served.error().message()));
    result = 1;
  } else {
    log::info(kTarget, "stopped");
  }
  // The run time goes first (its threads end), then the watcher.
  runtime.reset();
  watcher.stop();
  if (!lookups_ended) {
    // A lookup left behind would run on under the static destructors.
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(result);
  }
  return result;
}

}  // namespace tavro::server
