#include "config/live.h"

#include "base/log.h"
#include "base/text.h"
#include "config/socket_address.h"

#include <sys/stat.h>

#include <algorithm>

namespace tavro_core::config {
namespace {

constexpr std::string_view kTarget = "tavro_core::config::live";

// A parse error shows the offending line and a caret under it: each of its
// lines is logged as a line of its own (the log would escape a line feed).
void log_rejection(std::string_view text) {
  std::size_t at = 0;
  bool first = true;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (first) {
      log::error(kTarget, "config reload rejected, keeping last good config: {}", line);
    } else {
      log::error(kTarget, "{}", line);
    }
    first = false;
    at = end + 1;
  }
}

}  // namespace

std::optional<FileStamp> live::file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return FileStamp{std::chrono::system_clock::time_point(
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)),
                   static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino)};
}

WatchHandle& WatchHandle::operator=(WatchHandle&& other) noexcept {
  if (this != &other) {
    stop();
    tx_ = std::move(other.tx_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void WatchHandle::stop() {
  // Closing first is what wakes the watcher out of its wait.
  tx_.reset();
  thread_.join();
}

LiveConfig::LiveConfig(std::filesystem::path path, ServerConfig config, std::optional<FileStamp> stamp)
    : path_(std::move(path)),
      current_(std::make_shared<const ServerConfig>(std::move(config))),
      listening_(current_->server.listen),
      stamp_(std::move(stamp)) {}

std::expected<std::shared_ptr<LiveConfig>, ConfigError> LiveConfig::load(std::filesystem::path path) {
  // The stamp comes first: an edit made during the load is then seen by
  // the watcher's first check.
  auto stamp = live::file_stamp(path);
  auto config = load_server_config(path);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::make_shared<LiveConfig>(std::move(path), std::move(*config), std::move(stamp));
}

std::shared_ptr<const ServerConfig> LiveConfig::current() const {
  std::shared_lock lock(current_mutex_);
  return current_;
}

std::optional<std::string> LiveConfig::last_rejection() const {
  std::lock_guard lock(rejection_mutex_);
  return last_rejection_;
}

LiveConfig::Check LiveConfig::check() {
  const auto now = live::file_stamp(path_);
  {
    std::lock_guard lock(stamp_mutex_);
    if (now == stamp_ && !seen_) return Check::Unchanged;
  }
  auto text = read_server_config_text(path_);
  const Seen seen{now, text.has_value(), text ? *text : text.error().message()};
  {
    // A file still being written shows another stamp or content next round.
    std::lock_guard lock(stamp_mutex_);
    if (seen_ != seen) {
      seen_ = seen;
      return Check::Settling;
    }
    seen_.reset();
    stamp_ = now;
  }

  std::expected<ServerConfig, ConfigError> loaded = std::unexpected(ConfigError{});
  if (!text) {
    loaded = std::unexpected(std::move(text.error()));
  } else if (text::trim(*text).empty()) {
    // Truncated by a save in progress, most likely: a server without users
    // and libraries would give every song a new id when the file returns.
    const std::string refusal = fmt::format("{} is empty", path_.filename().string());
    {
      std::lock_guard lock(rejection_mutex_);
      last_rejection_ = refusal;
    }
    log_rejection(refusal);
    return Check::Rejected;
  } else {
    loaded = server_config_from_text(*text, path_);
  }
  if (!loaded) {
    std::string message = loaded.error().message();
    // The state is set before the log line so that whoever reads the log sees it.
    {
      std::lock_guard lock(rejection_mutex_);
      last_rejection_ = message;
    }
    log_rejection(message);
    return Check::Rejected;
  }

  auto fresh = std::make_shared<const ServerConfig>(std::move(*loaded));
  const SocketAddress wanted = fresh->server.listen;
  {
    std::unique_lock lock(current_mutex_);
    current_.swap(fresh);
  }
  // `fresh` now holds the old configuration; readers that still hold it keep it alive.
  fresh.reset();
  {
    std::lock_guard lock(rejection_mutex_);
    last_rejection_.reset();
  }
  log::info(kTarget, "config reloaded: {}", path_.string());
  // The socket is bound once, at start: said on every reload until the file agrees again.
  if (wanted != listening_) {
    log::warn(kTarget, "listen changed to {}: it takes effect at the next start; still listening on {}",
              to_string(wanted), to_string(listening_));
  }
  return Check::Reloaded;
}

void live::watch_config(base::Receiver<WatchStop>& stop, std::chrono::milliseconds period, LiveConfig& config) {
  for (;;) {
    base::RecvError why = base::RecvError::Timeout;
    if (stop.recv_for(period, &why) || why != base::RecvError::Timeout) return;
    config.check();
  }
}

WatchHandle LiveConfig::watch(std::shared_ptr<LiveConfig> live, std::chrono::milliseconds period) {
  auto [tx, rx] = base::channel<WatchStop>();
  // std::function wants a copyable body; the receiver is shared with it only.
  auto receiver = std::make_shared<base::Receiver<WatchStop>>(std::move(rx));
  auto thread = base::NamedThread::start("tavro-config-watch", [receiver, config = std::move(live), period]() mutable {
    live::watch_config(*receiver, period, *config);
    receiver.reset();
    config.reset();
  });
  WatchHandle handle;
  if (!thread) {
    log::error(kTarget, "cannot start config watcher: {}", thread.error());
    return handle;
  }
  handle.tx_ = std::move(tx);
  handle.thread_ = std::move(*thread);
  return handle;
}

}  // namespace tavro_core::config
