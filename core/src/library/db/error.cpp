/*
 * Builds the database's error values and turns them into display text. Each factory starts from a
 * default DbError and sets the fields its kind needs; to_string switches on the kind and reads
 * only those fields.
 */
#include "library/db/error.h"

#include <fmt/format.h>

namespace tavro_core::library {

DbError DbError::sqlite(int code, std::string message) {
  DbError e;
  e.kind = DbErrorKind::Sqlite;
  // Keep the extended code whole: is_damage masks it through primary_code, so 522 counts as 10,
  // SQLITE_IOERR, and the file is not moved aside.
  e.code = code;
  e.message = std::move(message);
  return e;
}

DbError DbError::io(std::filesystem::path path, std::error_code error) {
  DbError e;
  e.kind = DbErrorKind::Io;
  e.path = std::move(path);
  // Only the text survives; `code` stays 0, so callers can tell Io failures apart by kind alone.
  e.message = error.message();
  return e;
}

DbError DbError::damaged(std::string answer) {
  DbError e;
  e.kind = DbErrorKind::Damaged;
  e.message = std::move(answer);
  return e;
}

// Both arguments share a type, so swapping them compiles and misreports the versions.
DbError DbError::newer_schema(std::int64_t found, std::int64_t known) {
  DbError e;
  e.kind = DbErrorKind::NewerSchema;
  e.found = found;
  e.known = known;
  return e;
}

DbError DbError::foreign(std::filesystem::path path) {
  DbError e;
  e.kind = DbErrorKind::Foreign;
  e.path = std::move(path);
  return e;
}

std::string to_string(const DbError& error) {
  switch (error.kind) {
    case DbErrorKind::Sqlite: return fmt::format("library database: {}", error.message);
    case DbErrorKind::Io: return fmt::format("library database {}: {}", error.path.string(), error.message);
    case DbErrorKind::Damaged: return fmt::format("library database is damaged: {}", error.message);
    case DbErrorKind::NewerSchema:
      return fmt::format(
          "library database was written by a newer Tavro (schema {}, this one knows {}); it was left untouched",
          error.found, error.known);
    case DbErrorKind::Foreign:
      return fmt::format("library database {} holds tables of another program, not a Tavro index; it was left "
                         "untouched (move it away or choose another file)",
                         error.path.string());
  }
  // Reached only by a value outside the enumerators.
  return {};
}

}  // namespace tavro_core::library
