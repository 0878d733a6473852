#pragma once
// The format of library.db: its migrations, applied in order. A file's
// schema version (SQLite's user_version) is the number applied to it.

#include "library/db/error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

namespace tavro_core::library {

class LibraryDb;
namespace sql {
class Connection;
}

inline constexpr std::size_t kMigrationCount = 19;

// Migration N is MIGRATIONS[N - 1]: a batch of SQL statements.
extern const std::array<std::string_view, kMigrationCount> MIGRATIONS;

// Brings the file to the newest version, one migration per transaction.
// A version above kMigrationCount is refused with NewerSchema before any
// write. A failing migration is rolled back and its error returned.
std::expected<void, DbError> migrate(LibraryDb& db);

// The file's schema version ("PRAGMA user_version").
std::expected<std::int64_t, DbError> schema_version(sql::Connection& conn);

}  // namespace tavro_core::library
