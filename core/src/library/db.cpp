#include "library/db.h"

#include "base/files.h"
#include "base/user_dirs.h"
#include "library/rank.h"
#include "library/schema.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavro_core::library {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// Enough for a library of about half a million tracks; a larger file is
// mapped up to here and read as usual beyond.
constexpr std::int64_t kMapBytes = std::int64_t{256} << 20;

// The file holds password and key hashes: a new one is made 0600 before
// SQLite sees it (SQLite would make it 0644, and its -wal and -shm copy the
// database file's mode).
std::expected<void, DbError> create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return std::unexpected(DbError::io(path, {errno, std::generic_category()}));
}

std::expected<LibraryDb, DbError> open_once(const std::filesystem::path& path) {
  if (auto made = create_private_file(path); !made) return std::unexpected(made.error());
  auto conn = sql::Connection::open(path);
  if (!conn) return std::unexpected(conn.error());
  return setup_connection(std::move(*conn));
}

// Moves a companion file (-wal, -shm) beside the set-aside database, so the
// damaged file keeps what SQLite had not yet checkpointed.
void move_companion(const std::filesystem::path& db_path, const std::filesystem::path& bad_path,
                    std::string_view suffix) {
  const auto from = files::with_suffix(db_path, suffix);
  const auto to = files::with_suffix(bad_path, suffix);
  std::error_code ec;
  // A companion of an older set-aside file must not pair with the new one.
  std::filesystem::remove(to, ec);
  std::filesystem::rename(from, to, ec);
}

}  // namespace

std::optional<std::filesystem::path> default_db_path() {
  auto dirs = base::user_dirs();
  if (!dirs) return std::nullopt;
  return dirs->data / "library.db";
}

bool is_damage(const DbError& error) {
  switch (error.kind) {
    case DbErrorKind::Damaged: return true;
    case DbErrorKind::Sqlite:
      return error.primary_code() == SQLITE_CORRUPT || error.primary_code() == SQLITE_NOTADB;
    case DbErrorKind::Io:
    case DbErrorKind::NewerSchema: return false;
  }
  return false;
}

std::expected<LibraryDb, DbError> setup_connection(sql::Connection conn) {
  LibraryDb db(std::move(conn));
  if (auto s = db.set_busy_timeout(kBusyTimeoutMs); !s) return std::unexpected(s.error());

  {
    auto check = db.prepare_uncached("PRAGMA quick_check");
    if (!check) return std::unexpected(check.error());
    auto row = check->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError::damaged("quick check gave no answer"));
    auto answer = check->opt_text(0);
    if (!answer) return std::unexpected(answer.error());
    if (answer->value_or("") != "ok") return std::unexpected(DbError::damaged(answer->value_or("")));
  }

  // Refuse a newer file before the journal-mode switch below, which would
  // rewrite its header.
  auto version = schema_version(db);
  if (!version) return std::unexpected(version.error());
  if (*version > static_cast<std::int64_t>(kMigrationCount)) {
    return std::unexpected(DbError::newer_schema(*version, static_cast<std::int64_t>(kMigrationCount)));
  }

  if (auto s = db.exec("PRAGMA foreign_keys = 1"); !s) return std::unexpected(s.error());
  {
    // The answer (the mode now in force) is of no interest.
    auto wal = db.prepare_uncached("PRAGMA journal_mode = WAL");
    if (!wal) return std::unexpected(wal.error());
    if (auto s = wal->run(); !s) return std::unexpected(s.error());
  }
  if (auto s = db.exec("PRAGMA synchronous = NORMAL"); !s) return std::unexpected(s.error());
  // Grouping 100k tracks needs more than the default 2 MB of cache, and its
  // sorter should stay in memory. Both grow only when used. temp_store must be
  // set before the first temporary table exists.
  if (auto s = db.exec("PRAGMA cache_size = -16384; PRAGMA temp_store = MEMORY"); !s) {
    return std::unexpected(s.error());
  }
  // Reads go through a map of the file: a pass over every track (the first
  // list after a write) then reads the system's page cache in place instead
  // of copying each page into this connection's cache, which a table larger
  // than the cache would evict page by page. The map is shared by every
  // connection and process; it costs address space, not memory of its own.
  // SQLite answers the size in force, which may be smaller (or 0 in builds
  // without maps): reads then take the usual path.
  {
    auto map = db.prepare_uncached("PRAGMA mmap_size = " + std::to_string(kMapBytes));
    if (!map) return std::unexpected(map.error());
    if (auto s = map->run(); !s) return std::unexpected(s.error());
  }
  if (auto s = migrate(db); !s) return std::unexpected(s.error());
  if (auto s = register_rank(db); !s) return std::unexpected(s.error());
  if (auto s = db.exec("CREATE TEMP TABLE IF NOT EXISTS lib_scope (library_id INTEGER PRIMARY KEY)"); !s) {
    return std::unexpected(s.error());
  }
  return db;
}

std::expected<OpenedDb, DbError> open_db(const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    if (auto ec = files::create_folders(folder, 0700)) return std::unexpected(DbError::io(folder, ec));
  }

  auto first = open_once(path);
  if (first) return OpenedDb{std::move(*first), std::nullopt};
  if (!is_damage(first.error())) return std::unexpected(first.error());

  // The failed connection is closed by now (open_once owns it), so the file
  // can be moved.
  DbRecovery note;
  note.reason = to_string(first.error());
  const auto bad = files::with_suffix(path, ".bad");
  move_companion(path, bad, "-wal");
  move_companion(path, bad, "-shm");
  std::error_code ec;
  std::filesystem::rename(path, bad, ec);
  if (!ec) note.moved_to = bad;

  auto second = open_once(path);
  if (!second) return std::unexpected(second.error());
  return OpenedDb{std::move(*second), std::move(note)};
}

void release_idle_memory(LibraryDb& db) {
  // A new size unmaps the file and maps it again; nothing of the old map
  // stays resident. Failing, it leaves the map as it was: only memory.
  (void)db.exec("PRAGMA mmap_size = 0");
  (void)db.exec("PRAGMA mmap_size = " + std::to_string(kMapBytes));
  sqlite3_db_release_memory(db.handle());
}

std::int64_t secs_since_epoch(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int64_t now_secs() { return secs_since_epoch(std::chrono::system_clock::now()); }

}  // namespace tavro_core::library
