#pragma once
// Watching the music folders for changes, on inotify. Every folder below a
// watched root gets a watch of its own (inotify is not recursive); folders
// created or moved in later get theirs as they appear. One thread polls the
// inotify descriptor and an eventfd that asks it to stop; dropping the
// watcher stops and joins it.
//
// Threads: the callback runs on the watcher's thread. `watch` may be called
// from the owner's thread while that thread runs: the table of watches is
// behind a mutex, never held while the callback runs.

#include "base/channel.h"
#include "gui/workers/commands.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavro::gui::workers {

// What the watcher saw. Access events are never asked of inotify; the kind
// exists so the callback can refuse them from any other source.
struct WatchEvent {
  enum class Kind : std::uint8_t { Access, Create, Modify, Remove, Any, Other };
  Kind kind = Kind::Any;
  std::vector<std::filesystem::path> paths;
};

// An event, or the text of a failure reading the notifications.
using WatchNotice = std::expected<WatchEvent, std::string>;
using WatchCallback = std::function<void(const WatchNotice&)>;

class FolderWatcher {
 public:
  FolderWatcher(FolderWatcher&&) noexcept;
  FolderWatcher& operator=(FolderWatcher&&) noexcept;
  ~FolderWatcher();

  // Opens the descriptors and starts the watcher's thread.
  static std::expected<FolderWatcher, std::string> create(WatchCallback callback);

  // Watches `root` and every folder below it (linked folders followed, each
  // folder once; names starting with "." passed over, as the scan does).
  // Fails only when the root itself, or a folder below it because the
  // system's table of watches is full, cannot be watched. A root that is not
  // a folder yet is awaited (watch_missing_roots). A root whose own watch
  // ends (deleted, moved away, unmounted) is watched again at once when a
  // folder is at its path, else awaited; lost events (a full queue) have
  // every tree walked again.
  std::expected<void, std::string> watch(const std::filesystem::path& root);

  // Watches the awaited roots that are folders now; gives them, so their
  // contents can be scanned. The owner calls it on a timer while
  // awaits_roots is true: inotify cannot tell of a folder that appears.
  std::vector<std::filesystem::path> watch_missing_roots();
  bool awaits_roots() const;

  // How many folders are watched now.
  std::size_t watch_count() const;

 private:
  struct Shared;
  explicit FolderWatcher(std::shared_ptr<Shared> shared);
  void stop();

  std::shared_ptr<Shared> shared_;
};

// The text for a failed inotify_add_watch: a full watch table gets a text
// that says what to raise.
std::string watch_error_text(int error_number);

// True for file systems whose changes made elsewhere never reach inotify:
// NFS, SMB/CIFS, SMB2, Ceph, AFS and 9P (by statfs's f_type).
bool is_network_file_system(std::int64_t fs_type);

// The folders of `roots` that get watched now, in order: those that are
// folders and not on a network file system.
std::vector<std::filesystem::path> watchable_folders(const std::vector<std::filesystem::path>& roots);

// The library thread's callback: for every event that is no access, one
// FolderChanged for each of `folders` that holds one of its paths. Errors
// and failed sends are ignored.
WatchCallback watch_callback(tavro_core::base::Sender<LibraryRequest> tx, std::vector<std::filesystem::path> folders);

// Builds the library thread's watcher over `roots`, awaiting those that are
// not folders yet: none when no root is either or the watcher cannot be
// made; a folder that cannot be watched is reported and left to the timed
// rescan. Failures go to standard error
// ("tavro: cannot watch music folders: {}", "tavro: cannot watch {}: {}").
std::unique_ptr<FolderWatcher> build_watcher(const std::vector<std::filesystem::path>& roots,
                                             const tavro_core::base::Sender<LibraryRequest>& tx);

}  // namespace tavro::gui::workers
