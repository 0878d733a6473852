/*
 * Builds one searchable text from a track's names and offers it to SQL as a function. On a call
 * from SQL, words_function turns the arguments into optional views, with NULL as absent, and
 * track_words folds each through query::joined_words and joins the results. register_words must
 * run on a connection before SQL there can use the function.
 */
#include "library/db/track_words.h"

#include "library/db/fold.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <new>

namespace tavro_core::library {
namespace {

void words_function(sqlite3_context* context, int count, sqlite3_value** values) {
  std::array<std::optional<std::string_view>, 4> names{};
  const int used = std::min(count, static_cast<int>(names.size()));
  for (int i = 0; i < used; ++i) {
    if (sqlite3_value_type(values[i]) == SQLITE_NULL) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[i]));
    if (text != nullptr) names[static_cast<std::size_t>(i)] = std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(values[i])));
  }
  // A C++ exception must not unwind through SQLite's C frames, so running out of memory becomes an
  // SQL error.
  try {
    const std::string out = track_words(std::span(names.data(), static_cast<std::size_t>(used)));
    sqlite3_result_text(context, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

std::string track_words(std::span<const std::optional<std::string_view>> names) {
  std::string out;
  for (const auto& name : names) {
    if (!name) continue;
    const std::string words = query::joined_words(*name);
    // Skipped before the separator is added: results "a b", "" and "c" give "a b c" with no double
    // space.
    if (words.empty()) continue;
    if (!out.empty()) out += ' ';
    out += words;
  }
  return out;
}

sql::Status register_words(sql::Connection& conn) {
  // Called by triggers, so neither direct-only nor of any side effect.
  const int rc = sqlite3_create_function_v2(conn.handle(), kWordsFunction, 4,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            words_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(DbError::sqlite(rc, "cannot register the words function"));
  return {};
}

}  // namespace tavro_core::library
