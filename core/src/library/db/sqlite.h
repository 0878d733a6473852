#pragma once
// A thin owner layer over SQLite's C API: connections with a statement cache,
// statements with typed binds and strict typed column reads, and transactions
// that roll back unless committed.

#include "library/db/error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tavro_core::library::sql {

template <typename T>
using Result = std::expected<T, DbError>;
using Status = std::expected<void, DbError>;

class Connection;

// A prepared statement. A cached one goes back to its connection's cache,
// reset and with its bindings cleared, when this handle is destroyed; an
// uncached one is finalised. Move-only; must not outlive its connection.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds are 1-based, as in SQL's ?1, ?2 …
  Status bind(int index, std::int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, std::nullopt_t);
  // Text that SQLite reads where it lies instead of copying it: it must stay
  // unchanged until the statement is reset or released.
  Status bind_in_place(int index, std::string_view value);
  Status bind_blob(int index, std::span<const std::uint8_t> bytes);
  template <typename T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // Binds the arguments to ?1, ?2 … in order.
  template <typename... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows of interest.
  Status run();
  void reset();

  // Strict column reads by position (0-based). A NULL where a value is
  // required, a value of another storage class, a number outside the type's
  // range or text that is not UTF-8 is an error.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  // The same checks without a copy: the view lasts until the next step,
  // reset or read of the column as another type.
  Result<std::string_view> text_view(int col) const;
  Result<std::int64_t> i64(int col) const;
  Result<std::optional<std::int64_t>> opt_i64(int col) const;
  Result<bool> boolean(int col) const;
  Result<std::uint32_t> u32(int col) const;
  Result<std::optional<std::uint32_t>> opt_u32(int col) const;
  Result<std::uint16_t> u16(int col) const;
  Result<std::optional<std::uint16_t>> opt_u16(int col) const;
  // A signed size in the table; a negative value reads as 0.
  Result<std::uint64_t> size(int col) const;
  // REAL (an INTEGER is widened).
  Result<double> f64(int col) const;
  Result<std::optional<double>> opt_f64(int col) const;
  Result<std::optional<std::vector<std::uint8_t>>> opt_blob(int col) const;
  bool is_null(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
  DbError error() const;
  DbError column_error(int col, const char* expected) const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache entry's flag; null for an uncached statement
};

class ReadTxn;
class WriteTxn;

// One open connection. Used by one thread at a time (it is opened without
// SQLite's own mutex). Move-only; closes the file when destroyed.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens for reading and writing, creating the file, URI names allowed,
  // without SQLite's mutex. The handle is closed on every failure path.
  static Result<Connection> open(const std::filesystem::path& path);
  // Read-only, for tools that only look (backups' checks, tests).
  static Result<Connection> open_read_only(const std::filesystem::path& path);

  // A statement from the cache, prepared on first use.
  Result<Statement> prepare(std::string_view sql);
  // A statement compiled for this call only.
  Result<Statement> prepare_uncached(std::string_view sql);

  // Runs a batch of statements with no results.
  Status exec(const std::string& sql);

  // BEGIN DEFERRED / BEGIN IMMEDIATE. A writer takes the write lock at once,
  // so it never fails half-way on a lock upgrade.
  Result<ReadTxn> begin_read();
  Result<WriteTxn> begin_write();
  // A read transaction when none is open, so that a series of statements
  // reads one state of the file; none when one is open already (it holds).
  Result<std::optional<ReadTxn>> begin_read_unless_open();

  Status set_busy_timeout(int milliseconds);
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;

  sqlite3* handle() const { return db_; }
  DbError error() const;

 private:
  friend class Statement;
  static Result<Connection> open_with(const std::filesystem::path& path, int flags);
  void close();

  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db_ = nullptr;
  // Keyed by SQL text. Statements are finalised with the connection.
  std::unique_ptr<std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>>> cache_;
};

// A transaction that rolls back in its destructor unless commit() succeeded.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  Status rollback();
  Connection& connection() const { return *conn_; }

 protected:
  explicit Transaction(Connection* conn) : conn_(conn) {}

 private:
  Connection* conn_;  // null once committed or rolled back
};

class ReadTxn : public Transaction {
 private:
  friend class Connection;
  using Transaction::Transaction;
};

// Functions that write take a WriteTxn&, so writing outside one does not
// compile.
class WriteTxn : public Transaction {
 private:
  friend class Connection;
  using Transaction::Transaction;
};

// Runs `stmt` to the end, turning each row into a record with `read`
// (a function of `const Statement&` giving Result<T>). The first failure ends
// the query; no row is ever skipped.
template <typename T, typename Reader>
Result<std::vector<T>> collect(Statement& stmt, Reader read) {
  std::vector<T> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto record = read(static_cast<const Statement&>(stmt));
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace tavro_core::library::sql
