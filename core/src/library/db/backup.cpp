#include "library/db/backup.h"

#include "base/calendar.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "config/data_folder.h"
#include "library/db/db.h"
#include "library/db/ids.h"
#include "library/db/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tavro_core::backup {
namespace {

constexpr std::string_view kTarget = "tavro_core::backup";


// Links resolved as far as the path exists: a folder not made yet, below a
// link into a library, would be made inside that library.
std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? p : c;
}

// The first configured library that holds `folder`, compared as written and
// then with both made canonical as far as they exist.
const config::LibraryConfig* containing_library(const config::ServerConfig& config,
                                                const std::filesystem::path& folder) {
  for (const auto& lib : config.libraries) {
    if (library::is_within(folder, lib.path) ||
        library::is_within(canonical_or_same(folder), canonical_or_same(lib.path))) {
      return &lib;
    }
  }
  return nullptr;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Flushes a file or folder to the storage device.
std::error_code sync_path(const std::filesystem::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

// Names of backups within one second beyond the first ("-2" …).
constexpr std::uint32_t kMaxPerSecond = 1000;

// An exclusive lock on the backups folder, waited for; not held where the
// file system has no locks (the backup then runs without it).
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    int locked = 0;
    do {
      locked = ::flock(fd_, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    held_ = locked == 0;
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Work files of interrupted backups (".library-….db.part") and the journals
// SQLite keeps beside them. Only called under the folder's lock, when no
// other backup can be writing one.
bool is_leftover(std::string_view name) {
  if (!name.starts_with(".library-")) return false;
  const auto at = name.rfind(".db.part");
  if (at == std::string_view::npos) return false;
  const auto tail = name.substr(at + 8);
  return tail.empty() || tail == "-journal" || tail == "-wal" || tail == "-shm";
}

// Calls `each` with the path of every plain file of the folder. The entry
// itself is judged: a link or a folder is passed over, whatever its name. A
// folder that cannot be listed has none.
template <typename Each>
void each_plain_file(const std::filesystem::path& folder, Each each) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code status_error;
    const auto status = it->symlink_status(status_error);
    if (status_error || !std::filesystem::is_regular_file(status)) continue;
    each(it->path());
  }
}

void remove_leftovers(const std::filesystem::path& folder) {
  each_plain_file(folder, [](const std::filesystem::path& file) {
    if (!is_leftover(file.filename().native())) return;
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      log::warn(kTarget, "cannot remove the leftover {}: {}", file.string(), last_error().message());
    }
  });
}

}  // namespace

std::expected<std::filesystem::path, std::string> server_db_path(const config::ServerConfig& config,
                                                                 const std::filesystem::path& config_path) {
  auto data = config::server_data_folder(config, config_path);
  if (!data) return std::unexpected(std::string("no data folder (set [server] data_dir)"));
  if (const auto* lib = containing_library(config, *data)) {
    return std::unexpected(fmt::format(
        "data_dir {} is inside the music library '{}' ({}); the server writes there, so it must be outside every "
        "music folder",
        data->string(), lib->id, lib->path.string()));
  }
  return *data / "library.db";
}

BackupError BackupError::from_db(library::DbError error) {
  BackupError e;
  e.kind = BackupErrorKind::Db;
  e.db = std::move(error);
  return e;
}

BackupError BackupError::io(std::filesystem::path path, std::error_code error) {
  BackupError e;
  e.kind = BackupErrorKind::Io;
  e.path = std::move(path);
  e.error = error;
  return e;
}

BackupError BackupError::exists(std::filesystem::path path) {
  BackupError e;
  e.kind = BackupErrorKind::Exists;
  e.path = std::move(path);
  return e;
}

std::string to_string(const BackupError& error) {
  switch (error.kind) {
    case BackupErrorKind::Db: return library::to_string(error.db);
    case BackupErrorKind::Io: return fmt::format("{}: {}", error.path.string(), error.error.message());
    case BackupErrorKind::Exists:
      return fmt::format("{} exists already; a backup is never written over a file", error.path.string());
  }
  return {};
}

std::expected<std::filesystem::path, std::string> backup_dir(const config::ServerConfig& config,
                                                             const std::filesystem::path& config_path) {
  std::filesystem::path folder;
  if (!config.backup.dir) {
    auto data = config::server_data_folder(config, config_path);
    if (!data) return std::unexpected(std::string("no data folder (set [server] data_dir)"));
    folder = *data / "backups";
  } else if (config.backup.dir->is_absolute() || config_path.parent_path().empty()) {
    folder = *config.backup.dir;
  } else {
    folder = config_path.parent_path() / *config.backup.dir;
  }
  if (const auto* lib = containing_library(config, folder)) {
    return std::unexpected(
        fmt::format("backup dir {} is inside the music library '{}' ({}); it must be outside every music folder",
                    folder.string(), lib->id, lib->path.string()));
  }
  return folder;
}

std::string backup_name(std::int64_t unix_secs, std::uint32_t seq) {
  const auto [date, hour, minute, second] = base::civil_from_unix(unix_secs);
  const std::string year =
      date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
  const std::string later = seq > 1 ? fmt::format("-{}", seq) : std::string();
  return fmt::format("library-{}{:02}{:02}-{:02}{:02}{:02}{}.db", year, date.month, date.day, hour, minute, second,
                     later);
}

namespace {

struct ParsedName {
  std::int64_t time = 0;
  std::uint32_t seq = 1;
};

std::optional<ParsedName> parse_name(std::string_view name) {
  constexpr std::string_view prefix = "library-";
  constexpr std::string_view suffix = ".db";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  std::uint32_t seq = 1;
  if (stamp.size() > 16 && stamp[15] == '-') {
    const std::string_view digits = stamp.substr(16);
    if (digits.size() > 9) return std::nullopt;
    seq = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      seq = seq * 10 + static_cast<std::uint32_t>(c - '0');
    }
    stamp = stamp.substr(0, 15);
  }
  if (stamp.size() != 15 || stamp[8] != '-') return std::nullopt;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return std::nullopt;
  }
  const std::string text = fmt::format("{}-{}-{}T{}:{}:{}Z", stamp.substr(0, 4), stamp.substr(4, 2),
                                       stamp.substr(6, 2), stamp.substr(9, 2), stamp.substr(11, 2),
                                       stamp.substr(13, 2));
  const auto time = ids::parse_datetime(text);
  // The reader rolls impossible dates over; the round trip rejects them, and
  // any other spelling of the sequence number ("-1", "-02").
  if (!time || backup_name(*time, seq) != name) return std::nullopt;
  return ParsedName{*time, seq};
}

}  // namespace

std::optional<std::int64_t> parse_backup_name(std::string_view name) {
  auto parsed = parse_name(name);
  if (!parsed) return std::nullopt;
  return parsed->time;
}

std::vector<BackupFile> list_backups(const std::filesystem::path& folder) {
  std::vector<BackupFile> out;
  // A link named like a backup is no backup.
  each_plain_file(folder, [&](const std::filesystem::path& file) {
    const std::string name = file.filename().native();
    if (!text::is_valid_utf8(name)) return;
    if (auto parsed = parse_name(name)) out.push_back({file, parsed->time, parsed->seq});
  });
  std::sort(out.begin(), out.end(), [](const BackupFile& a, const BackupFile& b) {
    return a.time != b.time ? a.time < b.time : a.seq < b.seq;
  });
  return out;
}

std::optional<std::int64_t> newest_backup_time(const std::filesystem::path& folder) {
  const auto all = list_backups(folder);
  if (all.empty()) return std::nullopt;
  return all.back().time;
}

std::expected<std::filesystem::path, BackupError> make_backup(library::LibraryDb& db,
                                                              const std::filesystem::path& folder,
                                                              std::int64_t now) {
  if (auto ec = files::create_folders(folder, 0700)) return std::unexpected(BackupError::io(folder, ec));

  // Held until this backup is in place: a second backup of the folder (the
  // server's thread and `tavro backup`) waits, so it neither takes the same
  // name nor deletes this one's work file as a leftover.
  const FolderLock lock(folder);
  if (lock.held()) remove_leftovers(folder);

  // After the newest of this second, so the order of the names stays the
  // order taken even when pruning left a gap; past anything else in the way.
  std::uint32_t seq = 1;
  for (const auto& taken : list_backups(folder)) {
    if (taken.time == now) seq = std::max(seq, taken.seq + 1);
  }
  std::string name = backup_name(now, seq);
  while (exists_no_follow(folder / name) && seq < kMaxPerSecond) name = backup_name(now, ++seq);
  const auto final_path = folder / name;
  if (exists_no_follow(final_path)) return std::unexpected(BackupError::exists(final_path));

  const auto work = folder / ("." + name + ".part");
  struct stat st {};
  if (::lstat(work.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(work.c_str()) != 0) {
    return std::unexpected(BackupError::io(work, last_error()));
  }
  const auto discard_work = [&] {
    // Cleaning up after a failure that is already being reported.
    (void)::unlink(work.c_str());
  };

  std::error_code ec;
  const auto work_abs = std::filesystem::absolute(work, ec);
  if (ec) return std::unexpected(BackupError::io(work, ec));
  if (!text::is_valid_utf8(work_abs.native())) {
    discard_work();
    return std::unexpected(
        BackupError::from_db(library::DbError::damaged(fmt::format("{}: not a UTF-8 path", work.string()))));
  }

  // Made empty and private before SQLite writes into it: SQLite would create
  // it readable by everyone. An empty file is a valid VACUUM INTO target.
  const int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(BackupError::io(work, last_error()));
  ::close(fd);

  {
    auto vacuum = db.prepare_uncached("VACUUM INTO ?1");
    if (!vacuum) {
      discard_work();
      return std::unexpected(BackupError::from_db(vacuum.error()));
    }
    // Absolute, so the name can never be read as a "file:" URI.
    auto done = vacuum->bind(1, work_abs.native());
    if (done) done = vacuum->run();
    if (!done) {
      discard_work();
      return std::unexpected(BackupError::from_db(done.error()));
    }
  }
  if (auto e = sync_path(work, O_RDONLY)) {
    discard_work();
    return std::unexpected(BackupError::io(work, e));
  }

  if (exists_no_follow(final_path)) {
    discard_work();
    return std::unexpected(BackupError::exists(final_path));
  }
  // Refusing to replace closes the gap between the check above and the move.
  if (const auto moved = files::rename_no_replace(work, final_path)) {
    if (moved == std::errc::file_exists) {
      discard_work();
      return std::unexpected(BackupError::exists(final_path));
    }
    return std::unexpected(BackupError::io(final_path, moved));
  }
  // The backup is complete and in place; a folder that cannot be flushed only
  // risks the name after a power cut, which the next backup makes up for.
  (void)sync_path(folder, O_RDONLY | O_DIRECTORY);
  return final_path;
}

std::expected<std::vector<std::filesystem::path>, BackupError> prune(const std::filesystem::path& folder,
                                                                     std::uint32_t keep) {
  const std::size_t kept = std::max<std::uint32_t>(keep, 1);
  const auto all = list_backups(folder);
  std::vector<std::filesystem::path> deleted;
  if (all.size() <= kept) return deleted;
  for (std::size_t i = 0; i < all.size() - kept; ++i) {
    if (::unlink(all[i].path.c_str()) != 0) {
      // Gone already (pruned by someone else meanwhile) is what was wanted.
      if (errno == ENOENT) continue;
      return std::unexpected(BackupError::io(all[i].path, last_error()));
    }
    deleted.push_back(all[i].path);
  }
  return deleted;
}

}  // namespace tavro_core::backup
