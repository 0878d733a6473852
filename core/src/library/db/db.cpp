#include "library/db/db.h"

#include "base/files.h"
#include "base/log.h"
#include "base/user_dirs.h"
#include "library/db/rank.h"
#include "library/db/schema.h"
#include "library/db/track_words.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tavro_core::library {
namespace {

constexpr std::string_view kTarget = "tavro_core::library::db";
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

// The file holds password and key hashes: an existing one (and its -wal and
// -shm, which SQLite makes with the database's mode) is made private on every
// open, whatever mode it was given elsewhere.
void make_private(const std::filesystem::path& path) {
  for (const std::string_view suffix : {"", "-wal", "-shm"}) {
    const auto file = files::with_suffix(path, suffix);
    if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT) {
      log::warn(kTarget, "cannot make {} private: {}", file.string(), std::generic_category().message(errno));
    }
  }
}

std::expected<LibraryDb, DbError> open_once(const std::filesystem::path& path) {
  if (auto made = create_private_file(path); !made) return std::unexpected(made.error());
  auto conn = sql::Connection::open(path);
  if (!conn) return std::unexpected(conn.error());
  auto db = setup_connection(std::move(*conn));
  if (db) make_private(path);
  return db;
}

// A file at version 0 is new only when it holds nothing: tables of its own
// mean another program's database, which must not get this schema.
std::expected<void, DbError> refuse_foreign(LibraryDb& db) {
  auto stmt = db.prepare_uncached("SELECT count(*) FROM sqlite_schema");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  auto count = stmt->i64(0);
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return {};
  const char* name = sqlite3_db_filename(db.handle(), "main");
  return std::unexpected(DbError::foreign(name != nullptr ? name : ""));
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
      // What the file holds is at fault (a migration that cannot apply to
      // it included), unless the failure lies with the machine: a lock held
      // elsewhere, no right to write, a full disk, a failing device.
      switch (error.primary_code()) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
        case SQLITE_CANTOPEN:
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_NOMEM:
        case SQLITE_INTERRUPT:
        case SQLITE_NOLFS: return false;
        default: return true;
      }
    case DbErrorKind::Io:
    case DbErrorKind::NewerSchema:
    case DbErrorKind::Foreign: return false;
  }
  return false;
}

std::expected<LibraryDb, DbError> setup_connection(sql::Connection conn) {
  LibraryDb db(std::move(conn));
  if (auto s = db.set_busy_timeout(kBusyTimeoutMs); !s) return std::unexpected(s.error());

  // The check reads every page of the file once: through a small cache, so
  // that a worker that reads a few rows an hour does not keep 2 MB of them
  // (freed, they would stay in its thread's arena). The cache is sized below.
  {
    auto small = db.prepare_uncached("PRAGMA cache_size = 64");
    if (!small) return std::unexpected(small.error());
    if (auto s = small->run(); !s) return std::unexpected(s.error());
  }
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
  if (*version == 0) {
    if (auto s = refuse_foreign(db); !s) return std::unexpected(s.error());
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
  // Before the migrations: they and the triggers of the tracks call it.
  if (auto s = register_words(db); !s) return std::unexpected(s.error());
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
  // can be moved. No set-aside copy is replaced or pruned: the first may be
  // the only one that still holds the user's stars, plays and accounts.
  DbRecovery note;
  note.reason = to_string(first.error());
  static constexpr std::string_view kCompanions[] = {"-wal", "-shm"};
  if (auto moved = files::move_aside_numbered(path, kCompanions, std::nullopt)) {
    // The copy keeps the hashes the file held, whatever mode it had.
    make_private(*moved);
    note.moved_to = std::move(*moved);
  }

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
