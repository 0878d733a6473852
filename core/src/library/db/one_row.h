#pragma once
// Statements run for one effect or one value, bound in order to ?1, ?2 …

#include "library/db/rows.h"
#include "library/db/sqlite.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::library::sql {

// A cached statement run to its end.
template <typename... Args>
Status run_one(Connection& db, std::string_view text, const Args&... args) {
  TAVRO_TRY(stmt, db.prepare(text));
  if (auto b = stmt->bind_all(args...); !b) return b;
  return stmt->run();
}

// The text of the first row's first column; none without a row.
template <typename... Args>
Result<std::optional<std::string>> first_text(Connection& db, std::string_view text, const Args&... args) {
  TAVRO_TRY(stmt, db.prepare(text));
  if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
  TAVRO_TRY(row, stmt->step());
  if (!*row) return std::optional<std::string>{};
  TAVRO_TRY(value, stmt->text(0));
  return std::optional<std::string>(std::move(*value));
}

}  // namespace tavro_core::library::sql
