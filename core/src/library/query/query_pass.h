#pragma once
// What the passes over every track share: the libraries the user sees,
// read once ahead of the tracks instead of joined to every row, and column
// reads without the checked reads' overhead. A value the fast reads do not
// take goes to sql::Statement's own read, for its error. Internal to the
// library queries.

#include "base/text.h"
#include "library/db/sqlite.h"
#include "library/query/query.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::library::query::detail {

struct ColumnView {
  int type = SQLITE_NULL;
  std::string_view text;
  std::int64_t integer = 0;
};

// The value of column `col`, looked up once: every sqlite3_column_* call
// checks the statement again and touches the connection's error state, which
// over 17 columns of 100,000 rows costs more than reading the values. The
// value is one SQLite calls unprotected; that matters only to a connection
// shared by threads at once, and ours are opened without a mutex and used by
// one thread at a time.
inline ColumnView column(sqlite3_stmt* s, int col) {
  sqlite3_value* value = sqlite3_column_value(s, col);
  ColumnView v;
  v.type = sqlite3_value_type(value);
  if (v.type == SQLITE_TEXT) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
    v.text = std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
  } else if (v.type == SQLITE_INTEGER) {
    v.integer = sqlite3_value_int64(value);
  }
  return v;
}

inline bool text_or_null(const ColumnView& v) { return v.type == SQLITE_TEXT || v.type == SQLITE_NULL; }

inline bool valid(const std::optional<std::string>& s) { return !s || text::is_valid_utf8(*s); }

// True when column `col` holds exactly the text `known` (null for NULL): a value read
// and checked for the row before needs no second check.
inline bool same_text(const sql::Statement& s, int col, const std::string* known) {
  const ColumnView v = column(s.handle(), col);
  if (v.type == SQLITE_NULL) return known == nullptr;
  return v.type == SQLITE_TEXT && known && v.text == *known;
}

// The sort key of a row, from its group artist and the sort name in column
// `col`, worked out again only when either differs from the row before's:
// rows of one artist come together.
class RowSortKey {
 public:
  // True when the key was worked out again for this row.
  Result<bool> read(const sql::Statement& s, int col, std::string_view group) {
    if (has_ && group == group_ && same_text(s, col, sort_name_ ? &*sort_name_ : nullptr)) return false;
    auto sort_name = s.opt_text(col);
    if (!sort_name) return std::unexpected(sort_name.error());
    key_ = sort_key(group, *sort_name);
    group_ = group;
    sort_name_ = std::move(*sort_name);
    has_ = true;
    return true;
  }
  const std::string& key() const { return key_; }

 private:
  bool has_ = false;
  std::string group_;
  std::optional<std::string> sort_name_;
  std::string key_;
};

// A library the user sees, from `SELECT l.id, l.root, l.server`.
struct VisibleLibrary {
  std::int64_t id = 0;
  std::optional<std::string> root;    // its bytes, when text
  std::optional<DbError> root_error;  // what the checked read of the root as text gives
  int server_type = SQLITE_NULL;
  std::optional<std::string> server;  // when text
};

Result<std::vector<VisibleLibrary>> visible_libraries(LibraryDb& db, UserId user);

}  // namespace tavro_core::library::query::detail
