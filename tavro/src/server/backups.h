#pragma once
// Dated copies of the server's database: the one-off backup that the
// `backup` command runs, and the "tavro-backup" thread that makes one
// whenever the newest is `every_hours` old.

#include "base/channel.h"
#include "config/live.h"
#include "config/server_config.h"
#include "server/threads.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavro::server::backups {

struct BackupDone {
  std::filesystem::path written;
  std::vector<std::filesystem::path> removed;  // oldest first
};

// Writes one backup into the configuration's backup folder through a
// connection of its own, then deletes the oldest beyond `keep`. The error is
// the text to show: the folder's refusal, "{db}: {error}" when the database
// cannot be opened, or the backup error (a failed prune keeps the new file).
std::expected<BackupDone, std::string> backup_now(const tavro_core::config::ServerConfig& config,
                                                  const std::filesystem::path& config_path,
                                                  const std::filesystem::path& db_path);

// One round of the thread: backs up when backups are on and the newest is
// at least every_hours old (or there is none), and logs what happened.
void backup_round(const tavro_core::config::ServerConfig& config, const std::filesystem::path& config_path,
                  const std::filesystem::path& db_path);

inline constexpr std::chrono::milliseconds kRoundPeriod{600'000};

// The body of "tavro-backup": a round at once, then one per `period`, until
// a message arrives or the channel closes.
void backups_thread(std::shared_ptr<tavro_core::config::LiveConfig> live, std::filesystem::path config_path,
                    std::filesystem::path db_path, tavro_core::base::Receiver<BackupStop> stop,
                    std::chrono::milliseconds period = kRoundPeriod);

}  // namespace tavro::server::backups
