#pragma once
// The configuration in force in a running server, and its reload when the
// file changes. LiveConfig::load builds it for `serve`, `backup`, `health`
// and `user`; only `serve` starts the watcher.

#include "base/channel.h"
#include "base/thread.h"
#include "config/load.h"
#include "config/server_config.h"
#include "config/socket_address.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace tavro_core::config {

// What is remembered of the file to notice an edit. The device and inode
// tell a file renamed into place (or a link switched to another file) from
// the old one when its size and modification time are the same.
struct FileStamp {
  std::optional<std::chrono::system_clock::time_point> modified;  // absent when the file system has none
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

namespace live {

inline constexpr std::chrono::milliseconds kWatchPeriod{2000};

// The file's stamp, following links; none when its metadata cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace live

struct WatchStop {};

// Owns the watcher thread. Dropping it (or stop()) closes the stop channel,
// which wakes the watcher's wait, then joins the thread; a check already
// running is finished first.
class WatchHandle {
 public:
  WatchHandle() = default;
  WatchHandle(WatchHandle&&) noexcept = default;
  WatchHandle& operator=(WatchHandle&& other) noexcept;
  ~WatchHandle() { stop(); }

  // False when the thread could not be started (the server runs on without reloads).
  bool running() const { return thread_.joinable(); }
  void stop();

 private:
  friend class LiveConfig;
  std::optional<base::Sender<WatchStop>> tx_;
  base::NamedThread thread_;
};

// Thread model: the watcher thread (or a caller of check()) replaces
// `current_` under the write lock of `current_mutex_` and sets `stamp_` and
// `last_rejection_` under their own mutexes; any thread reads through
// current() and last_rejection(). No two of the three locks are ever held at
// once, and none is held while a file is read or validated.
class LiveConfig {
 public:
  enum class Check {
    Unchanged,  // the stamp equals the kept one
    Settling,   // the file changed since the last round: it is loaded once it stays so for one more
    Reloaded,   // the file changed and its new text is in force
    Rejected,   // the file changed and failed to load, or was empty; the old configuration stays
  };

  // Takes the file's stamp, then loads it; on an error builds nothing.
  [[nodiscard]] static std::expected<std::shared_ptr<LiveConfig>, ConfigError> load(std::filesystem::path path);

  // The configuration in force. A caller keeps a consistent one for as long
  // as it holds the pointer, whatever reloads happen meanwhile.
  std::shared_ptr<const ServerConfig> current() const;
  // The message of the last rejected reload; none after a good one.
  std::optional<std::string> last_rejection() const;
  const std::filesystem::path& path() const { return path_; }

  // One round of the watcher. When the stamp differs from the kept one, the
  // file is read and its stamp and content noted; only when the next
  // round finds both the same (an editor's save is over) is that text
  // loaded, its stamp kept first (so a bad edit is tried once, not every
  // round). A good load replaces the configuration and clears the
  // rejection; a bad one, or an empty file, is logged and kept as the
  // rejection.
  Check check();

  // Starts "tavro-config-watch", which checks every `period` until its
  // handle goes. When the thread cannot start, logs "cannot start config
  // watcher: {}" and gives a handle without a thread.
  static WatchHandle watch(std::shared_ptr<LiveConfig> live, std::chrono::milliseconds period = live::kWatchPeriod);

  // load() builds it; public for make_shared. `config` must have passed validation.
  LiveConfig(std::filesystem::path path, ServerConfig config, std::optional<FileStamp> stamp);

 private:
  const std::filesystem::path path_;

  mutable std::shared_mutex current_mutex_;  // protects current_
  std::shared_ptr<const ServerConfig> current_;

  // What one round saw of a changed file, for the next to compare.
  struct Seen {
    std::optional<FileStamp> stamp;
    bool read = false;
    std::string content;  // the text, or the read error's message

    friend bool operator==(const Seen&, const Seen&) = default;
  };

  // Where the socket was bound: the configuration's listen at the start.
  const SocketAddress listening_;

  mutable std::mutex stamp_mutex_;  // protects stamp_ and seen_
  std::optional<FileStamp> stamp_;
  std::optional<Seen> seen_;  // a change not yet loaded

  mutable std::mutex rejection_mutex_;  // protects last_rejection_
  std::optional<std::string> last_rejection_;
};

namespace live {

// The watcher's loop: waits up to `period` on `stop`; a signal or a closed
// channel ends it, a timeout runs one check.
void watch_config(base::Receiver<WatchStop>& stop, std::chrono::milliseconds period, LiveConfig& config);

}  // namespace live

}  // namespace tavro_core::config
