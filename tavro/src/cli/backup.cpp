/*
 * Makes one backup of the server database on demand: the configuration yields the database path,
 * and both go to backup_now. The first step that fails ends the run with a message on stderr and
 * status 1; success lists the new file and the removed older ones on stdout.
 */
#include "cli/commands.h"

#include "config/live.h"
#include "library/db/backup.h"
#include "server/backups.h"

#include <fmt/core.h>

#include <cstdio>
#include <system_error>

namespace tavro::cli {
namespace {

int fail(std::string_view text) {
  std::fputs(fmt::format("tavro backup: {}\n", text).c_str(), stderr);
  return 1;
}

}  // namespace

int run_backup(const std::filesystem::path& config_path) {
  auto live = tavro_core::config::LiveConfig::load(config_path);
  if (!live) return fail(live.error().message());
  // Copied out, so every later step works from the same settings.
  const tavro_core::config::ServerConfig config = *(*live)->current();

  const auto db_path = tavro_core::backup::server_db_path(config, config_path);
  if (!db_path) return fail(db_path.error());
  // With an error code, exists() returns false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::exists(*db_path, ec)) {
    return fail(fmt::format("{}: no database yet (start the server once first)", db_path->string()));
  }
  const auto done = server::backups::backup_now(config, config_path, *db_path);
  if (!done) return fail(done.error());
  std::string out = fmt::format("Backup written: {}\n", done->written.string());
  for (const auto& removed : done->removed) out += fmt::format("Older backup removed: {}\n", removed.string());
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace tavro::cli
