/*
 * Makes a dated copy of the database and prunes old copies, either for a caller that wants the
 * result or from a loop that decides each round whether a copy is due. The age comes from the
 * newest backup found in the folder, not from memory, so a restart does not reset the schedule and
 * a one-off backup postpones the next timed one. Errors travel up as text; the round logs them,
 * and the loop carries on to its next round.
 */
#include "server/backups.h"

#include "base/log.h"
#include "library/db/backup.h"
#include "library/db/db.h"

#include <fmt/core.h>

#include <cstdint>

namespace tavro::server::backups {
namespace {

namespace log = tavro_core::log;
namespace backup = tavro_core::backup;
namespace library = tavro_core::library;

constexpr std::string_view kTarget = "tavro::server::backups";

}  // namespace

std::expected<BackupDone, std::string> backup_now(const tavro_core::config::ServerConfig& config,
                                                  const std::filesystem::path& config_path,
                                                  const std::filesystem::path& db_path) {
  auto folder = backup::backup_dir(config, config_path);
  if (!folder) return std::unexpected(folder.error());
  auto db = open_existing_db(db_path);
  if (!db) return std::unexpected(fmt::format("{}: {}", db_path.string(), library::to_string(db.error())));
  auto written = backup::make_backup(*db, *folder, library::now_secs());
  if (!written) return std::unexpected(backup::to_string(written.error()));
  // Pruning follows the write, so a backup that fails deletes nothing.
  auto removed = backup::prune(*folder, config.backup.keep);
  if (!removed) return std::unexpected(backup::to_string(removed.error()));
  return BackupDone{std::move(*written), std::move(*removed)};
}

void backup_round(const tavro_core::config::ServerConfig& config, const std::filesystem::path& config_path,
                  const std::filesystem::path& db_path) {
  const std::uint32_t every_hours = config.backup.every_hours;
  // Without this exit a setting of 0 would give an age limit of 0 seconds, and a backup each
  // round.
  if (every_hours == 0) return;
  const auto folder = backup::backup_dir(config, config_path);
  if (!folder) {
    log::error(kTarget, "backups: {}", folder.error());
    return;
  }
  if (const auto newest = backup::newest_backup_time(*folder)) {
    // A newest backup dated in the future waits until the clock has passed it by every_hours.
    const std::int64_t age = library::now_secs() - *newest;
    // Widened before multiplying, since a large hour count times 3600 would wrap in 32 bits. With
    // every_hours at 24 the limit is 86400 seconds: an age of 86399 waits, 86400 backs up.
    if (age < static_cast<std::int64_t>(every_hours) * 3600) return;
  }
  const auto done = backup_now(config, config_path, db_path);
  if (!done) {
    log::error(kTarget, "backup failed: {}", done.error());
    return;
  }
  log::info(kTarget, "backup: {} ({} older removed)", done->written.string(), done->removed.size());
}

void backups_thread(std::shared_ptr<tavro_core::config::LiveConfig> live, std::filesystem::path config_path,
                    std::filesystem::path db_path, tavro_core::base::Receiver<BackupStop> stop,
                    std::chrono::milliseconds period) {
  for (;;) {
    {
      // Fetched again each round, so changed settings apply from the next one; the block lets go
      // of it before the wait.
      const auto config = live->current();
      backup_round(*config, config_path, db_path);
    }
    tavro_core::base::RecvError why{};
    // Only a time-out leads to another round.
    if (stop.recv_for(period, &why) || why != tavro_core::base::RecvError::Timeout) return;
  }
}

}  // namespace tavro::server::backups
