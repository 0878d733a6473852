#include "library/db/rank.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavro_core::library {
namespace {

// The lengths of one connection's index rows, by ascending rowid.
struct Lengths {
  sqlite3* db = nullptr;
  const char* sizes = nullptr;  // the statement that reads the index's size table
  const char* size_of = nullptr;  // and one row of it (?1)
  int columns = 0;              // the index's columns, each a count in a size
  std::string shared_as;        // the file and the index, for other connections; empty for none
  std::optional<std::int64_t> stamp;  // browse_changes.n they were read at
  std::vector<std::int64_t> ids;
  std::vector<int> tokens;
};

// The lengths last read by any connection of the process, by file and
// index, with their stamp: a connection that has none of that state (the
// window's, after another connection prepared its searches) copies them
// instead of a pass of its own. A count of browse_changes names one
// committed state of a file, and nothing is read inside a write.
struct SharedLengths {
  std::int64_t stamp = 0;
  std::vector<std::int64_t> ids;
  std::vector<int> tokens;
};

struct LengthsRegistry {
  std::mutex mutex;  // guards kept
  std::unordered_map<std::string, std::shared_ptr<const SharedLengths>> kept;
};

LengthsRegistry& lengths_registry() {
  static LengthsRegistry r;
  return r;
}

std::shared_ptr<const SharedLengths> shared_lengths(const std::string& key) {
  auto& r = lengths_registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.kept.find(key);
  return found == r.kept.end() ? nullptr : found->second;
}

void share_lengths(const Lengths& kept) {
  if (kept.shared_as.empty() || !kept.stamp) return;
  auto made = std::make_shared<const SharedLengths>(SharedLengths{*kept.stamp, kept.ids, kept.tokens});
  auto& r = lengths_registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.kept[kept.shared_as];
  if (!slot || slot->stamp < made->stamp) slot = std::move(made);
}

// What one query needs for every row: bm25()'s own figures.
struct QueryData {
  double avgdl = 0;
  std::vector<double> idf;
  std::vector<double> freq;
  Lengths* lengths = nullptr;  // none when the kept lengths may not be used
  std::size_t next = 0;        // where the last row was found, plus one
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* hits) {
  ++*static_cast<std::int64_t*>(hits);
  return SQLITE_OK;
}

// SQLite's varint, as the size table stores each column's count.
bool read_varint(const unsigned char*& at, const unsigned char* end, std::uint64_t& out) {
  out = 0;
  for (int i = 0; i < 9; ++i) {
    if (at == end) return false;
    const unsigned char byte = *at++;
    if (i == 8) {
      out = (out << 8) | byte;
      return true;
    }
    out = (out << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return true;
  }
  return true;
}

// One value of a single-row statement on the connection; none when the
// statement fails or gives NULL.
std::optional<std::int64_t> one_number(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
  std::optional<std::int64_t> out;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
    out = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return out;
}

// The tokens of a size table's row (id, sz) into `out`; false when the pass
// cannot read it.
bool row_tokens(sqlite3_stmt* stmt, int columns, int& out) {
  const auto* at = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 1));
  const auto* end = at + sqlite3_column_bytes(stmt, 1);
  std::uint64_t total = 0;
  bool whole = at != nullptr;
  for (int column = 0; whole && column < columns; ++column) {
    std::uint64_t n = 0;
    whole = read_varint(at, end, n);
    total += n;
  }
  if (!whole || total > static_cast<std::uint64_t>(INT32_MAX)) return false;
  out = static_cast<int>(total);
  return true;
}

// The lengths of the rows browse_log names between the kept state and
// `stamp`, read again; false when the log does not tell (then everything is
// read again).
bool patch(Lengths& kept, std::int64_t stamp) {
  const auto logged = logged_tracks(kept.db, *kept.stamp, stamp);
  if (!logged) return false;
  const std::vector<std::int64_t>& changed = *logged;
  sqlite3_stmt* one = nullptr;
  if (sqlite3_prepare_v2(kept.db, kept.size_of, -1, &one, nullptr) != SQLITE_OK) return false;
  bool done = true;
  for (const std::int64_t id : changed) {
    sqlite3_reset(one);
    sqlite3_bind_int64(one, 1, id);
    const int rc = sqlite3_step(one);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      done = false;
      break;
    }
    int tokens = 0;
    const bool read = rc == SQLITE_ROW && row_tokens(one, kept.columns, tokens);
    const auto at = std::lower_bound(kept.ids.begin(), kept.ids.end(), id);
    const auto index = at - kept.ids.begin();
    const bool held = at != kept.ids.end() && *at == id;
    if (read && held) {
      kept.tokens[static_cast<std::size_t>(index)] = tokens;
    } else if (read) {
      kept.ids.insert(at, id);
      kept.tokens.insert(kept.tokens.begin() + index, tokens);
    } else if (held) {
      // Gone, or asked of the index when ranked.
      kept.ids.erase(at);
      kept.tokens.erase(kept.tokens.begin() + index);
    }
  }
  sqlite3_finalize(one);
  return done;
}

// Reads every row's length when the state moved, or only the rows written
// since when the log tells which. It runs inside the ranked statement, so it
// sees the snapshot the statement reads. False when the lengths cannot be
// kept now.
bool refresh(Lengths& kept) {
  if (sqlite3_txn_state(kept.db, "main") == SQLITE_TXN_WRITE) return false;
  const auto stamp = one_number(kept.db, "SELECT n FROM main.browse_changes");
  if (!stamp) return false;
  if (kept.stamp == stamp) return true;
  if (!kept.shared_as.empty()) {
    if (const auto shared = shared_lengths(kept.shared_as); shared && shared->stamp == *stamp) {
      kept.ids = shared->ids;
      kept.tokens = shared->tokens;
      kept.stamp = stamp;
      return true;
    }
  }
  if (kept.stamp && patch(kept, *stamp)) {
    kept.stamp = stamp;
    share_lengths(kept);
    return true;
  }
  kept.stamp.reset();
  kept.ids.clear();
  kept.tokens.clear();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(kept.db, kept.sizes, -1, &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // A row the pass cannot read is asked of the index when ranked.
    int tokens = 0;
    if (!row_tokens(stmt, kept.columns, tokens)) continue;
    kept.ids.push_back(sqlite3_column_int64(stmt, 0));
    kept.tokens.push_back(tokens);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    kept.ids.clear();
    kept.tokens.clear();
    return false;
  }
  kept.stamp = stamp;
  share_lengths(kept);
  return true;
}

void free_query(void* data) { delete static_cast<QueryData*>(data); }
void free_lengths(void* data) { delete static_cast<Lengths*>(data); }

// Made on the first row of a query, as bm25() makes its own.
int query_data(const Fts5ExtensionApi* api, Fts5Context* fts, QueryData*& out) {
  out = static_cast<QueryData*>(api->xGetAuxdata(fts, 0));
  if (out != nullptr) return SQLITE_OK;
  auto made = std::make_unique<QueryData>();
  const int phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  made->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  made->idf.resize(static_cast<std::size_t>(phrases));
  made->freq.resize(static_cast<std::size_t>(phrases));
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc != SQLITE_OK) return rc;
    made->idf[static_cast<std::size_t>(i)] = bm25_idf(rows, hits);
  }
  auto* lengths = static_cast<Lengths*>(api->xUserData(fts));
  if (lengths != nullptr && refresh(*lengths)) made->lengths = lengths;
  out = made.get();
  rc = api->xSetAuxdata(fts, made.release(), free_query);
  return rc;
}

// The index gives its rows in rowid order, so each is looked for a short
// way on from the last, doubling the step, before a search in what is left.
int row_length(const Fts5ExtensionApi* api, Fts5Context* fts, QueryData& data, int& out) {
  if (data.lengths != nullptr) {
    const auto& ids = data.lengths->ids;
    const std::int64_t rowid = api->xRowid(fts);
    std::size_t low = data.next < ids.size() && ids[data.next] <= rowid ? data.next : 0;
    std::size_t step = 1;
    std::size_t high = low;
    while (high < ids.size() && ids[high] < rowid) {
      low = high;
      high += step;
      step *= 2;
    }
    high = std::min(high + 1, ids.size());
    const auto at = std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(low),
                                     ids.begin() + static_cast<std::ptrdiff_t>(high), rowid);
    if (at != ids.end() && *at == rowid) {
      const auto index = static_cast<std::size_t>(at - ids.begin());
      data.next = index + 1;
      out = data.lengths->tokens[index];
      return SQLITE_OK;
    }
  }
  return api->xColumnSize(fts, -1, &out);
}

void rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  QueryData* data = nullptr;
  int rc = query_data(api, fts, data);
  int instances = 0;
  if (rc == SQLITE_OK) {
    std::fill(data->freq.begin(), data->freq.end(), 0.0);
    rc = api->xInstCount(fts, &instances);
  }
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) data->freq[static_cast<std::size_t>(phrase)] += 1.0;
  }
  int length = 0;
  if (rc == SQLITE_OK) rc = row_length(api, fts, *data, length);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_double(ctx, bm25_rank(data->idf, data->freq, static_cast<double>(length), data->avgdl));
}

}  // namespace

double bm25_idf(std::int64_t rows, std::int64_t hits) {
  const double idf =
      std::log((static_cast<double>(rows) - static_cast<double>(hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

// bm25() with k1 = 1.2, b = 0.75 and every column weighted 1, step for step,
// so that both give the same double.
double bm25_rank(const std::vector<double>& idf, const std::vector<double>& freq, double length, double avgdl) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  double score = 0.0;
  for (std::size_t i = 0; i < idf.size(); ++i) {
    score += idf[i] * ((freq[i] * (k1 + 1.0)) / (freq[i] + k1 * (1 - b + b * length / avgdl)));
  }
  return -1.0 * score;
}

std::optional<std::vector<std::int64_t>> logged_tracks(sqlite3* db, std::int64_t from, std::int64_t to) {
  constexpr std::int64_t kMostRows = 2000;
  if (to <= from || to - from > kMostRows) return std::nullopt;
  std::vector<std::int64_t> changed;
  sqlite3_stmt* log = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT track_id FROM main.browse_log WHERE n > ?1 AND n <= ?2", -1, &log, nullptr) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  sqlite3_bind_int64(log, 1, from);
  sqlite3_bind_int64(log, 2, to);
  int rc;
  bool told = true;
  while (told && (rc = sqlite3_step(log)) == SQLITE_ROW) {
    told = sqlite3_column_type(log, 0) == SQLITE_INTEGER;
    changed.push_back(sqlite3_column_int64(log, 0));
  }
  sqlite3_finalize(log);
  // A count without its row is a write the log does not tell of.
  if (!told || rc != SQLITE_DONE || static_cast<std::int64_t>(changed.size()) != to - from) return std::nullopt;
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

std::optional<IndexTotals> index_totals(sqlite3* db, const char* index) {
  // The index's averages record (rowid 1 of its data table): the row
  // count, then each column's total, as varints.
  const std::string sql = std::string("SELECT block FROM main.") + index + "_data WHERE id = 1";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
  std::optional<IndexTotals> out;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* at = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
    const auto* end = at + sqlite3_column_bytes(stmt, 0);
    IndexTotals totals;
    std::uint64_t n = 0;
    if (at != nullptr && read_varint(at, end, n)) {
      totals.rows = static_cast<std::int64_t>(n);
      bool whole = true;
      while (whole && at != end) {
        whole = read_varint(at, end, n);
        totals.tokens += static_cast<std::int64_t>(n);
      }
      if (whole) out = totals;
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

sql::Result<fts5_api*> fts5_of(sql::Connection& conn) {
  fts5_api* api = nullptr;
  auto stmt = conn.prepare_uncached("SELECT fts5(?1)");
  if (!stmt) return std::unexpected(stmt.error());
  if (sqlite3_bind_pointer(stmt->handle(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr) != SQLITE_OK) {
    return std::unexpected(conn.error());
  }
  if (auto row = stmt->step(); !row) return std::unexpected(row.error());
  if (api == nullptr) return std::unexpected(DbError::sqlite(SQLITE_ERROR, "the full-text index has no ranking API"));
  return api;
}

namespace {

struct Index {
  const char* function;
  const char* sizes;
  const char* size_of;
  int columns;
};
constexpr Index kIndexes[] = {
    {kRankFunction, "SELECT id, sz FROM main.tracks_fts_docsize ORDER BY id",
     "SELECT id, sz FROM main.tracks_fts_docsize WHERE id = ?1", 4},
    {kWordsRankFunction, "SELECT id, sz FROM main.tracks_words_docsize ORDER BY id",
     "SELECT id, sz FROM main.tracks_words_docsize WHERE id = ?1", 1},
};

std::unique_ptr<Lengths> made_lengths(sql::Connection& conn, const Index& index) {
  auto lengths = std::make_unique<Lengths>();
  lengths->db = conn.handle();
  lengths->sizes = index.sizes;
  lengths->size_of = index.size_of;
  lengths->columns = index.columns;
  // A file with a name (not a temporary or in-memory one) is shared, by its
  // device and inode too: a file put in its place is another.
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  struct stat st {};
  if (file != nullptr && *file != '\0' && ::stat(file, &st) == 0) {
    lengths->shared_as = fmt::format("{}:{}:{}\n{}", st.st_dev, st.st_ino, file, index.function);
  }
  return lengths;
}

}  // namespace

void keep_rank_lengths(sql::Connection& conn) {
  // The count and the sizes of one state, as inside a ranked statement.
  auto txn = conn.begin_read_unless_open();
  if (!txn) return;
  for (const auto& index : kIndexes) {
    // Read (or taken from another connection) and shared; a failure leaves
    // the pass to the first ranked statement.
    auto lengths = made_lengths(conn, index);
    (void)refresh(*lengths);
  }
  // Only a read ends: nothing to keep or lose.
  if (*txn) (void)(*txn)->commit();
}

sql::Status register_rank(sql::Connection& conn) {
  auto found = fts5_of(conn);
  if (!found) return std::unexpected(found.error());
  fts5_api* api = *found;
  for (const auto& index : kIndexes) {
    auto lengths = made_lengths(conn, index);
    // Owned by the index once registered; a failed registration leaves it ours.
    const int rc = api->xCreateFunction(api, index.function, lengths.get(), rank, free_lengths);
    if (rc != SQLITE_OK) return std::unexpected(DbError::sqlite(rc, "cannot register the ranking function"));
    (void)lengths.release();
  }
  return {};
}

}  // namespace tavro_core::library
