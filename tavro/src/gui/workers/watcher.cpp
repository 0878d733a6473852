#include "gui/workers/watcher.h"

#include "base/thread.h"
#include "library/db/paths.h"

#include <fmt/core.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tavro::gui::workers {
namespace {

namespace fs = std::filesystem;

// Everything that changes what a scan finds; reading, opening and closing a
// file unwritten are not asked for.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Some of these are missing from older kernel headers.
constexpr std::uint32_t kSmb2Magic = 0xFE534D42;
constexpr std::uint32_t kCifsMagic = 0xFF534D42;
constexpr std::uint32_t kCephMagic = 0x00C36400;
constexpr std::uint32_t kAfsFsMagic = 0x6B414653;

std::string system_text(int error_number) { return std::system_category().message(error_number); }

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A link to a folder: the scan walks it, so it is watched too.
bool is_folder_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && is_folder(path);
}

WatchEvent::Kind kind_of(std::uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return WatchEvent::Kind::Create;
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) return WatchEvent::Kind::Remove;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return WatchEvent::Kind::Modify;
  if (mask & IN_ACCESS) return WatchEvent::Kind::Access;
  return WatchEvent::Kind::Other;
}

// A folder the scan reads from: a root that is not a folder (missing,
// unmounted) or a network share is not.
bool watchable(const fs::path& root) {
  if (!is_folder(root)) return false;
  struct statfs info {};
  return ::statfs(root.c_str(), &info) == 0 && !is_network_file_system(info.f_type);
}

}  // namespace

struct FolderWatcher::Shared {
  // A root and the watch of its own folder; -1 while it is not watched (not
  // there yet, or its watch ended): then it is awaited.
  struct Root {
    fs::path path;
    int wd = -1;
  };

  int inotify = -1;
  int wake = -1;  // eventfd: written once to stop the thread
  WatchCallback callback;
  mutable std::mutex mutex;  // protects folders, roots
  std::unordered_map<int, fs::path> folders;  // watch descriptor to the folder's path
  std::vector<Root> roots;
  tavro_core::base::NamedThread thread;

  ~Shared() {
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }

  // Watches `top` and the folders below it, walking the whole tree also
  // where it is watched already (after lost events, folders made meanwhile
  // are found so). Gives the errno that ends the walk: any failure on `top`,
  // a full table or no memory below it; other folders below that cannot be
  // watched are passed over (the scan cannot read them either). `top_wd`
  // gets the watch of `top`. Caller holds `mutex`.
  int add_tree_locked(const fs::path& top, int* top_wd = nullptr) {
    std::vector<fs::path> todo{top};
    std::unordered_set<int> walked;
    bool first = true;
    while (!todo.empty()) {
      fs::path folder = std::move(todo.back());
      todo.pop_back();
      const int wd = ::inotify_add_watch(inotify, folder.c_str(), kMask);
      if (wd < 0) {
        const int e = errno;
        if (first || e == ENOSPC || e == ENOMEM) return e;
        continue;
      }
      if (first && top_wd) *top_wd = wd;
      first = false;
      // The same folder again (through a link, or a nested root): once.
      if (!walked.insert(wd).second) continue;
      folders.insert_or_assign(wd, folder);
      std::error_code ec;
      for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().native();
        if (name.empty() || name.front() == '.') continue;
        std::error_code dir_ec;
        if (it->is_directory(dir_ec)) todo.push_back(it->path());
      }
    }
    return 0;
  }

  // Forgets the watches of `folder` and everything below it.
  void drop_tree_locked(const fs::path& folder) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (tavro_core::library::is_within(it->second, folder)) {
        ::inotify_rm_watch(inotify, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A folder moved within the tree keeps its watches; only their paths move.
  void rename_tree_locked(const fs::path& from, const fs::path& to) {
    for (auto& [wd, path] : folders) {
      if (!tavro_core::library::is_within(path, from)) continue;
      const auto rel = path.lexically_relative(from);
      path = rel.empty() || rel == "." ? to : to / rel;
    }
  }

  // Watches an awaited root that is there now; true when it is watched.
  bool watch_root_locked(Root& root) {
    if (root.wd >= 0) return true;
    if (!watchable(root.path)) return false;
    int wd = -1;
    if (const int e = add_tree_locked(root.path, &wd); e != 0) {
      if (e == ENOSPC || e == ENOMEM) {
        std::fputs(fmt::format("tavro: cannot watch {}: {}\n", root.path.string(), watch_error_text(e)).c_str(), stderr);
      }
      if (wd < 0) return false;
    }
    root.wd = wd;
    return true;
  }

  // A root's own watch ended (deleted, moved away, unmounted): what was
  // watched below its path is no longer there, and the folder now at that
  // path, if any, is watched afresh; else the root is awaited.
  void root_gone_locked(Root& gone) {
    // Its old folder stays watched only where it moved within another root.
    gone.wd = -1;
    drop_tree_locked(gone.path);
    for (Root& root : roots) {
      if (root.wd >= 0 && !folders.contains(root.wd)) root.wd = -1;
    }
    for (Root& root : roots) (void)watch_root_locked(root);
  }

  Root* root_of_locked(int wd) {
    for (Root& root : roots) {
      if (root.wd == wd) return &root;
    }
    return nullptr;
  }

  void add_new_folder_locked(const fs::path& folder) {
    if (const int e = add_tree_locked(folder); e == ENOSPC || e == ENOMEM) {
      std::fputs(fmt::format("tavro: cannot watch {}: {}\n", folder.string(), watch_error_text(e)).c_str(), stderr);
    }
  }

  // Turns one read's events into one notice; folders created or moved in
  // are watched before it is sent.
  WatchEvent take(const char* data, std::size_t size) {
    WatchEvent out;
    bool kind_set = false;
    const auto note = [&](WatchEvent::Kind kind, fs::path path) {
      if (!kind_set) {
        out.kind = kind;
        kind_set = true;
      } else if (out.kind != kind) {
        out.kind = WatchEvent::Kind::Any;
      }
      out.paths.push_back(std::move(path));
    };
    // Folders moved away in this read, by cookie, until their arrival is seen.
    std::vector<std::pair<std::uint32_t, fs::path>> moved_away;

    std::lock_guard lock(mutex);
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(data + at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        // Events were lost, among them folders made, moved or removed: every
        // tree is watched afresh, and every root may have changed.
        for (const auto& [wd, path] : folders) ::inotify_rm_watch(inotify, wd);
        folders.clear();
        moved_away.clear();
        for (Root& root : roots) {
          root.wd = -1;
          (void)watch_root_locked(root);
          note(WatchEvent::Kind::Other, root.path);
        }
        continue;
      }
      const auto found = folders.find(event->wd);
      if (found == folders.end()) continue;
      if (Root* root = root_of_locked(event->wd);
          root && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) {
        // Whatever is at the root's path from now on is its music.
        const fs::path path = root->path;
        root_gone_locked(*root);
        note(WatchEvent::Kind::Remove, path);
        continue;
      }
      if (event->mask & IN_IGNORED) {
        folders.erase(found);
        continue;
      }
      if (event->mask & IN_UNMOUNT) {
        note(WatchEvent::Kind::Other, found->second);
        continue;
      }
      fs::path path = found->second;
      if (event->len > 0) path /= std::string(event->name);
      const bool folder = (event->mask & IN_ISDIR) != 0;
      if (folder && (event->mask & IN_MOVED_FROM)) {
        moved_away.emplace_back(event->cookie, path);
      } else if (folder && (event->mask & IN_MOVED_TO)) {
        const auto from = std::find_if(moved_away.begin(), moved_away.end(),
                                       [&](const auto& m) { return m.first == event->cookie; });
        if (from != moved_away.end()) {
          rename_tree_locked(from->second, path);
          moved_away.erase(from);
        } else if (event->len > 0 && event->name[0] != '.') {
          add_new_folder_locked(path);
        }
      } else if ((event->mask & IN_CREATE) && event->len > 0 && event->name[0] != '.' &&
                 (folder || is_folder_link(path))) {
        add_new_folder_locked(path);
      }
      note(kind_of(event->mask), std::move(path));
    }
    // Moved out of every watched folder: their watches go.
    for (const auto& [cookie, path] : moved_away) drop_tree_locked(path);
    return out;
  }

  void run() {
    std::array<pollfd, 2> fds{pollfd{inotify, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    // Room for many events; inotify never splits one across reads.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        callback(std::unexpected(system_text(errno)));
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
        callback(std::unexpected(std::string("the watch descriptor failed")));
        return;
      }
      for (;;) {
        const ssize_t n = ::read(inotify, buffer.data(), buffer.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) callback(std::unexpected(system_text(errno)));
          break;
        }
        if (n == 0) break;
        WatchEvent event = take(buffer.data(), static_cast<std::size_t>(n));
        if (!event.paths.empty()) callback(event);
      }
    }
  }
};

FolderWatcher::FolderWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
FolderWatcher::FolderWatcher(FolderWatcher&&) noexcept = default;
FolderWatcher& FolderWatcher::operator=(FolderWatcher&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
  }
  return *this;
}
FolderWatcher::~FolderWatcher() { stop(); }

void FolderWatcher::stop() {
  if (!shared_) return;
  const std::uint64_t one = 1;
  // The eventfd stays readable once written, so a failed write is a retry.
  while (::write(shared_->wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (shared_->thread.joinable()) shared_->thread.join();
  shared_.reset();
}

std::expected<FolderWatcher, std::string> FolderWatcher::create(WatchCallback callback) {
  auto shared = std::make_shared<Shared>();
  shared->callback = std::move(callback);
  shared->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (shared->inotify < 0) return std::unexpected(system_text(errno));
  shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake < 0) return std::unexpected(system_text(errno));
  // The thread holds a plain pointer: the handle outlives it, since
  // dropping the handle joins it first.
  Shared* raw = shared.get();
  auto thread = tavro_core::base::NamedThread::start("tavro-watch", [raw] { raw->run(); });
  if (!thread) return std::unexpected(thread.error());
  shared->thread = std::move(*thread);
  return FolderWatcher(std::move(shared));
}

std::expected<void, std::string> FolderWatcher::watch(const fs::path& root) {
  std::lock_guard lock(shared_->mutex);
  Shared::Root& added = shared_->roots.emplace_back(Shared::Root{root, -1});
  if (!is_folder(root)) return {};  // awaited
  int wd = -1;
  const int e = shared_->add_tree_locked(root, &wd);
  added.wd = wd;
  if (e != 0) return std::unexpected(watch_error_text(e));
  return {};
}

std::vector<fs::path> FolderWatcher::watch_missing_roots() {
  std::lock_guard lock(shared_->mutex);
  std::vector<fs::path> found;
  for (auto& root : shared_->roots) {
    if (root.wd < 0 && shared_->watch_root_locked(root)) found.push_back(root.path);
  }
  return found;
}

bool FolderWatcher::awaits_roots() const {
  std::lock_guard lock(shared_->mutex);
  return std::any_of(shared_->roots.begin(), shared_->roots.end(), [](const Shared::Root& r) { return r.wd < 0; });
}

std::size_t FolderWatcher::watch_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->folders.size();
}

std::string watch_error_text(int error_number) {
  if (error_number == ENOSPC) {
    return "the system's limit of folder watches is reached (raise fs.inotify.max_user_watches)";
  }
  return system_text(error_number);
}

bool is_network_file_system(std::int64_t fs_type) {
  const auto type = static_cast<std::uint32_t>(fs_type);
  constexpr std::array<std::uint32_t, 8> network{NFS_SUPER_MAGIC, SMB_SUPER_MAGIC, kCifsMagic,     kSmb2Magic,
                                                 kCephMagic,      AFS_SUPER_MAGIC, kAfsFsMagic,    V9FS_MAGIC};
  return std::find(network.begin(), network.end(), type) != network.end();
}

std::vector<fs::path> watchable_folders(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    if (watchable(root)) out.push_back(root);
  }
  return out;
}

WatchCallback watch_callback(tavro_core::base::Sender<LibraryRequest> tx, std::vector<fs::path> folders) {
  return [tx = std::move(tx), folders = std::move(folders)](const WatchNotice& notice) {
    if (!notice || notice->kind == WatchEvent::Kind::Access) return;
    for (const auto& folder : folders) {
      const bool touched = std::any_of(notice->paths.begin(), notice->paths.end(),
                                       [&](const fs::path& p) { return tavro_core::library::is_within(p, folder); });
      if (touched) (void)tx.send(library::FolderChanged{folder});
    }
  };
}

std::unique_ptr<FolderWatcher> build_watcher(const std::vector<fs::path>& roots,
                                             const tavro_core::base::Sender<LibraryRequest>& tx) {
  // Folders there now, and those not there yet (a drive mounted later),
  // which are watched once they appear.
  std::vector<fs::path> folders;
  for (const auto& root : roots) {
    if (watchable(root) || !is_folder(root)) folders.push_back(root);
  }
  if (folders.empty()) return nullptr;
  auto watcher = FolderWatcher::create(watch_callback(tx, folders));
  if (!watcher) {
    std::fputs(fmt::format("tavro: cannot watch music folders: {}\n", watcher.error()).c_str(), stderr);
    return nullptr;
  }
  for (const auto& folder : folders) {
    if (auto watched = watcher->watch(folder); !watched) {
      std::fputs(fmt::format("tavro: cannot watch {}: {}\n", folder.string(), watched.error()).c_str(), stderr);
    }
  }
  return std::make_unique<FolderWatcher>(std::move(*watcher));
}

}  // namespace tavro::gui::workers
