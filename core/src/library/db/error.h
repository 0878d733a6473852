#pragma once
// The library database's error. Every area error that touches the database
// embeds it and shows its text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavro_core::library {

enum class DbErrorKind {
  Sqlite,       // any SQLite failure, and strict column reads that fail
  Io,           // a file-system failure around the database file
  Damaged,      // the quick check answered something other than "ok"
  NewerSchema,  // the file's schema version is above what this build knows
  Foreign,      // the file holds another program's tables, not this schema
};

struct DbError {
  DbErrorKind kind = DbErrorKind::Sqlite;
  int code = 0;                // Sqlite: SQLite's extended result code
  std::string message;         // Sqlite: SQLite's message; Io: the error text; Damaged: the answer line
  std::filesystem::path path;  // Io, Foreign: the path concerned
  std::int64_t found = 0;      // NewerSchema: the file's version
  std::int64_t known = 0;      // NewerSchema: the versions this build knows

  static DbError sqlite(int code, std::string message);
  static DbError io(std::filesystem::path path, std::error_code error);
  static DbError damaged(std::string answer);
  static DbError newer_schema(std::int64_t found, std::int64_t known);
  static DbError foreign(std::filesystem::path path);

  // SQLite's primary result code (the low byte of the extended one).
  int primary_code() const { return code & 0xff; }
};

std::string to_string(const DbError& error);

}  // namespace tavro_core::library
