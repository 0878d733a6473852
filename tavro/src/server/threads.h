#pragma once
// Handles of the server's background threads and the connection each of
// them opens for itself.

#include "base/channel.h"
#include "base/thread.h"
#include "library/db/db.h"

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavro::server {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A thread stopped by a shared flag ("tavro-index", "tavro-levels"). The
// destructor stops it as stop_thread does.
class StoppableThread {
 public:
  StoppableThread() = default;
  StoppableThread(StoppableThread&&) noexcept = default;
  StoppableThread& operator=(StoppableThread&& other) noexcept;
  ~StoppableThread() { stop(); }

  // Starts `body` with a new stop flag, or gives the system's reason.
  static std::expected<StoppableThread, std::string> start(std::string name, std::function<void(StopFlag)> body);

  // Raises the flag, then joins; a thread that ended by a fault is joined
  // without any further message.
  void stop();

 private:
  StopFlag stop_;
  tavro_core::base::NamedThread thread_;
};

inline void stop_thread(StoppableThread& thread) { thread.stop(); }

struct BackupStop {};

// "tavro-backup": stopped by one message on its channel.
class BackupThread {
 public:
  BackupThread() = default;
  BackupThread(BackupThread&&) noexcept = default;
  BackupThread& operator=(BackupThread&& other) noexcept;
  ~BackupThread() { stop(); }

  static std::expected<BackupThread, std::string> start(
      std::function<void(tavro_core::base::Receiver<BackupStop>)> body);

  // Sends the stop message (the channel is unbounded: it never waits), joins,
  // then drops the sending end.
  void stop();

 private:
  std::optional<tavro_core::base::Sender<BackupStop>> tx_;
  tavro_core::base::NamedThread thread_;
};

inline void stop_backup_thread(BackupThread& thread) { thread.stop(); }

// The connection of a background thread. Unlike library::open_db it never
// moves a damaged file aside (only the first open of `serve` may) and never
// creates a missing file: such failures are reported and tried next round.
std::expected<tavro_core::library::LibraryDb, tavro_core::library::DbError> open_existing_db(
    const std::filesystem::path& path);

}  // namespace tavro::server
