#pragma once
// Where the server keeps its database, and whole copies of it: backups made
// by VACUUM INTO, named by their UTC time, never written over a file, and
// pruned oldest first.

#include "config/server_config.h"
#include "library/db/error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavro_core::library {
class LibraryDb;
}

namespace tavro_core::backup {

// "library.db" in the server's data folder. Refused (with the text to print)
// when there is no data folder or it lies inside a music library.
std::expected<std::filesystem::path, std::string> server_db_path(const config::ServerConfig& config,
                                                                 const std::filesystem::path& config_path);

enum class BackupErrorKind {
  Db,      // the copy failed in SQLite
  Io,      // a file-system operation on `path` failed
  Exists,  // something already lies at the backup's path
};

struct BackupError {
  BackupErrorKind kind = BackupErrorKind::Io;
  library::DbError db;         // Db
  std::filesystem::path path;  // Io, Exists
  std::error_code error;       // Io

  static BackupError from_db(library::DbError error);
  static BackupError io(std::filesystem::path path, std::error_code error);
  static BackupError exists(std::filesystem::path path);
};

std::string to_string(const BackupError& error);

struct BackupFile {
  std::filesystem::path path;
  std::int64_t time = 0;  // Unix seconds its name stands for
  std::uint32_t seq = 1;  // its place among the backups of that second
  friend bool operator==(const BackupFile&, const BackupFile&) = default;
};

// The backups folder: [backup] dir (a relative one taken from the
// configuration file's folder), else "backups" in the server's data folder.
// Refused (with the text to print) when there is neither or it lies inside a
// music library. Creates nothing.
std::expected<std::filesystem::path, std::string> backup_dir(const config::ServerConfig& config,
                                                             const std::filesystem::path& config_path);

// "library-YYYYMMDD-HHMMSS.db" of the UTC time; a later backup of the same
// second (`seq` 2, 3 …) is "library-YYYYMMDD-HHMMSS-2.db" and so on.
std::string backup_name(std::int64_t unix_secs, std::uint32_t seq = 1);

// The time a backup name stands for; none for any other name, including
// other spellings of a valid time and impossible dates.
std::optional<std::int64_t> parse_backup_name(std::string_view name);

// The plain files of the folder named like backups (links and folders are
// passed over), oldest first; empty when the folder cannot be listed.
std::vector<BackupFile> list_backups(const std::filesystem::path& folder);

std::optional<std::int64_t> newest_backup_time(const std::filesystem::path& folder);

// Writes a complete copy of the database as the backup for `now`, through a
// hidden work file, and moves it into place without replacing anything: when
// that second has a backup already, the copy takes the next "-N" name. The
// folder is made 0700 and the file 0600: they hold password and key hashes.
// Backups of one folder take turns (a lock on the folder), and each first
// deletes the work files that interrupted ones left. A failed backup leaves
// no work file, except when the final move fails.
std::expected<std::filesystem::path, BackupError> make_backup(library::LibraryDb& db,
                                                              const std::filesystem::path& folder,
                                                              std::int64_t now);

// Deletes the oldest backups beyond `keep` (0 counts as 1), oldest first, and
// returns them in that order. The first failure ends it; what was deleted
// before stays deleted.
std::expected<std::vector<std::filesystem::path>, BackupError> prune(const std::filesystem::path& folder,
                                                                     std::uint32_t keep);

}  // namespace tavro_core::backup
