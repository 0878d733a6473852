/*
 * Wraps SQLite's C API so that failures come back as values and handles are released by
 * destructors. A Connection opens the file, prepares statements and starts transactions; a
 * Statement is then bound, stepped and read column by column, in that order. A cached Statement
 * and its Connection share an in-use flag: prepare() sets it, release() clears it, and while it is
 * set the same SQL text is compiled anew. SQLite keeps its error message on the connection, so
 * each error is built straight after the failing call.
 */
#include "library/db/sqlite.h"

#include "base/text.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

namespace tavro_core::library::sql {
namespace {

// Beyond this many distinct texts new statements are compiled per call, so
// generated SQL (lists of placeholders) cannot grow the cache without bound.
constexpr std::size_t kCacheLimit = 256;

const char* storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    case SQLITE_NULL: return "null";
  }
  return "unknown";
}

// A path that begins with "file:" would be read as a URI; "./" keeps it a
// plain name.
std::string plain_name(const std::filesystem::path& path) {
  std::string name = path.string();
  // "file:a.db" becomes "./file:a.db", the same file relative to the working directory. Both ways
  // of opening pass SQLITE_OPEN_URI, so the prefix would otherwise be parsed.
  if (name.starts_with("file:")) name = "./" + name;
  return name;
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), in_use_(other.in_use_) {
  other.stmt_ = nullptr;
  other.in_use_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old statement is let go first; overwriting the pointers would leak it or leave its cache
    // entry marked in use for good. The self-assignment check keeps this from releasing the very
    // statement being kept.
    release();
    stmt_ = other.stmt_;
    in_use_ = other.in_use_;
    other.stmt_ = nullptr;
    other.in_use_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

// Does nothing on an empty or moved-from handle. For a cached statement the reset ends a query
// left half-read, which would otherwise keep its read lock, and clearing the bindings drops
// pointers given to bind_in_place(). The flag falls last, once the statement is ready for the next
// prepare().
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

// The code and message are those of the connection's latest call, so no other SQLite call may come
// between the failure and this one.
DbError Statement::error() const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  return DbError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

DbError Statement::column_error(int col, const char* expected) const {
  const int type = sqlite3_column_type(stmt_, col);
  return DbError::sqlite(SQLITE_MISMATCH,
                         fmt::format("column {} ({}): expected {}, found {}", col,
                                     sqlite3_column_name(stmt_, col) ? sqlite3_column_name(stmt_, col) : "?",
                                     expected, storage_name(type)));
}

// SQLite refuses a bind on a statement that has been stepped and not reset, so a loop that reuses
// one calls reset() before binding again.
Status Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Status Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Status Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite take its own copy before returning, so the caller's buffer may
  // go away at once.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

Status Statement::bind_in_place(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

Status Statement::bind(int index, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob must stay a blob, not become NULL.
  static const std::uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

Status Statement::run() {
  // Rows are stepped over and dropped, so a statement that yields some, such as one with
  // RETURNING, still runs to completion.
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// Bindings survive a reset, so a loop needs to bind again only the values that change.
void Statement::reset() {
  // The step's own failure was already reported; reset repeats it.
  (void)sqlite3_reset(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<std::string_view> Statement::text_view(int col) const {
  // The type is checked before the text is fetched, because sqlite3_column_text would convert a
  // number to text and hide the mismatch.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(column_error(col, "text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length is asked for after the text, when the value is in UTF-8, so it counts the bytes of
  // that form. Taking it from SQLite also keeps text with a NUL inside whole.
  const int n = sqlite3_column_bytes(stmt_, col);
  std::string_view value(data ? data : "", static_cast<std::size_t>(n));
  if (!text::is_valid_utf8(value)) {
    return std::unexpected(DbError::sqlite(SQLITE_MISMATCH, fmt::format("column {}: text is not valid UTF-8", col)));
  }
  return value;
}

Result<std::string> Statement::text(int col) const {
  auto v = text_view(col);
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
  // NULL is handled first because text_view() reports it as a mismatch. The other optional readers
  // that build on a strict one follow the same order.
  if (is_null(col)) return std::optional<std::string>{};
  auto v = text_view(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::string(*v));
}

Result<std::int64_t> Statement::i64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(column_error(col, "integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Statement::opt_i64(int col) const {
  if (is_null(col)) return std::optional<std::int64_t>{};
  auto v = i64(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

Result<bool> Statement::boolean(int col) const {
  auto v = i64(col);
  if (!v) return std::unexpected(v.error());
  // Any non-zero integer is true, so 2 and -1 both are; NULL and other storage classes are errors.
  return *v != 0;
}

namespace {

// Brings the result of i64() into a smaller unsigned type. A failed read passes through with its
// own error. For 16 bits 65535 is accepted, while 65536 and -1 are refused rather than wrapped to
// 0 and 65535. Negatives are tested first, so the cast to unsigned in the second test never sees
// one.
template <typename T>
Result<T> narrow(const Statement& stmt, int col, Result<std::int64_t> v, const char* what) {
  if (!v) return std::unexpected(v.error());
  if (*v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<T>::max()) {
    (void)stmt;
    return std::unexpected(
        DbError::sqlite(SQLITE_MISMATCH, fmt::format("column {}: {} is out of range for {}", col, *v, what)));
  }
  return static_cast<T>(*v);
}

}  // namespace

Result<std::uint32_t> Statement::u32(int col) const {
  return narrow<std::uint32_t>(*this, col, i64(col), "an unsigned 32-bit value");
}

Result<std::optional<std::uint32_t>> Statement::opt_u32(int col) const {
  if (is_null(col)) return std::optional<std::uint32_t>{};
  auto v = u32(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint32_t>(*v);
}

Result<std::uint16_t> Statement::u16(int col) const {
  return narrow<std::uint16_t>(*this, col, i64(col), "an unsigned 16-bit value");
}

Result<std::optional<std::uint16_t>> Statement::opt_u16(int col) const {
  if (is_null(col)) return std::optional<std::uint16_t>{};
  auto v = u16(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint16_t>(*v);
}

Result<std::uint64_t> Statement::size(int col) const {
  auto v = i64(col);
  if (!v) return std::unexpected(v.error());
  // A stored -5 gives 0 here, where u32() and u16() would fail.
  return *v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*v);
}

Result<double> Statement::f64(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  // SQLite can hold a whole number such as 3 as an integer, so that class is accepted too and read
  // as 3.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(column_error(col, "real"));
  return sqlite3_column_double(stmt_, col);
}

Result<std::optional<double>> Statement::opt_f64(int col) const {
  if (is_null(col)) return std::optional<double>{};
  auto v = f64(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<double>(*v);
}

Result<std::optional<std::vector<std::uint8_t>>> Statement::opt_blob(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<std::vector<std::uint8_t>>{};
  if (type != SQLITE_BLOB) return std::unexpected(column_error(col, "blob"));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  std::vector<std::uint8_t> bytes;
  // SQLite returns a null pointer for a zero-length blob. The result is then an empty vector
  // inside a set optional, which stays distinct from the unset optional for NULL.
  if (data != nullptr && n > 0) bytes.assign(data, data + n);
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  // Live statements stay valid across a move, since the map and its flags change owner without
  // being relocated. A transaction points at the Connection object itself, so none may be open
  // while it is moved.
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (cache_) {
    for (auto& [sql, entry] : *cache_) sqlite3_finalize(entry.stmt);
    cache_.reset();
  }
  if (db_ != nullptr) {
    // Every statement is finalised above, so close cannot be busy.
    (void)sqlite3_close(db_);
    db_ = nullptr;
  }
}

Result<Connection> Connection::open_with(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(plain_name(path).c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands out a handle even when opening fails; it carries the message.
    DbError e = DbError::sqlite(db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // Closing comes after the error is built, as the message belongs to the handle. A null handle
    // is accepted and ignored.
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  // From here return codes carry the detailed reason in their upper bits. Comparisons with
  // SQLITE_OK, SQLITE_ROW and SQLITE_DONE are unaffected.
  sqlite3_extended_result_codes(db, 1);
  Connection conn;
  conn.db_ = db;
  conn.cache_ = std::make_unique<std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>>>();
  return conn;
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_read_only(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

DbError Connection::error() const { return DbError::sqlite(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)); }

// Compiles only the first statement in the text; a batch goes through exec().
Result<Statement> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error());
  }
  // Text holding only spaces or comments compiles without an error but gives no statement, so it
  // is turned into one here.
  if (stmt == nullptr) return std::unexpected(DbError::sqlite(SQLITE_MISUSE, "empty statement"));
  return Statement(stmt, nullptr);
}

// The first call for a text compiles it and stores it as in use. A second call made while that
// handle lives gets a separate statement; one made after its release gets the stored one back
// without compiling.
Result<Statement> Connection::prepare(std::string_view sql) {
  auto it = cache_->find(sql);
  if (it != cache_->end()) {
    // A statement still in use (a query run inside another's loop) cannot be
    // shared; that caller gets its own.
    if (it->second.in_use) return prepare_uncached(sql);
    it->second.in_use = true;
    return Statement(it->second.stmt, &it->second.in_use);
  }
  auto fresh = prepare_uncached(sql);
  if (!fresh) return fresh;
  // Nothing is evicted: with 256 texts stored, those keep being reused, and a new one is finalised
  // when its handle goes.
  if (cache_->size() >= kCacheLimit) return fresh;
  sqlite3_stmt* stmt = fresh->stmt_;
  // Ownership passes to the cache, so the temporary handle must be emptied or its destructor would
  // finalise the stored statement.
  fresh->stmt_ = nullptr;
  // Map nodes never move, so the entry's flag stays valid for the statement.
  auto [slot, inserted] = cache_->emplace(std::string(sql), CacheEntry{stmt, true});
  (void)inserted;
  return Statement(stmt, &slot->second.in_use);
}

// Execution stops at the first failing statement. The effects of earlier ones remain unless the
// batch runs inside a transaction that is rolled back.
Status Connection::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    DbError e = DbError::sqlite(sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<ReadTxn> Connection::begin_read() {
  // A deferred BEGIN takes no lock; the state of the file is fixed by the first read after it.
  if (auto s = exec("BEGIN DEFERRED"); !s) return std::unexpected(s.error());
  return ReadTxn(this);
}

Result<std::optional<ReadTxn>> Connection::begin_read_unless_open() {
  // SQLite rejects a BEGIN inside a transaction. An unset optional is therefore a success, and a
  // set one must be kept alive for as long as the reads should agree.
  if (in_transaction()) return std::optional<ReadTxn>{};
  auto began = begin_read();
  if (!began) return std::unexpected(began.error());
  return std::optional<ReadTxn>(std::move(*began));
}

Result<WriteTxn> Connection::begin_write() {
  if (auto s = exec("BEGIN IMMEDIATE"); !s) return std::unexpected(s.error());
  return WriteTxn(this);
}

Status Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return std::unexpected(error());
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Covers only the latest INSERT, UPDATE or DELETE, without rows changed by its triggers, so read
// it before the next write.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// Autocommit is off between BEGIN and its end, so 0 means a transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

Transaction::~Transaction() {
  if (conn_ != nullptr) {
    // Nothing to report to: the caller left early and the rollback is the point.
    (void)conn_->exec("ROLLBACK");
  }
}

Status Transaction::commit() {
  if (conn_ == nullptr) return std::unexpected(DbError::sqlite(SQLITE_MISUSE, "transaction already ended"));
  auto s = conn_->exec("COMMIT");
  if (!s) return s;  // still open: the destructor rolls back
  conn_ = nullptr;
  return {};
}

Status Transaction::rollback() {
  if (conn_ == nullptr) return {};
  Connection* conn = conn_;
  // Cleared before the ROLLBACK runs, so the destructor does not try again even if it fails. A
  // second rollback() succeeds quietly, while commit() after the end is an error.
  conn_ = nullptr;
  return conn->exec("ROLLBACK");
}

}  // namespace tavro_core::library::sql
