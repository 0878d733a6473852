/*
 * Exercises the SQLite wrapper against a real database file: typed column reads, collecting rows,
 * statement reuse, transactions, binding and opening by path. GoogleTest builds a new fixture
 * object per test, whose SetUp opens the connection and creates the one table t. Statements are
 * prepared from that connection, stepped onto a row and then read. Failures come back as values
 * rather than exceptions, so the tests look at has_value() before or instead of the content.
 */
#include "library/db/sqlite.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavro_core::library::sql {
namespace {

class Sql : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(tmp_ / "t.db");
    ASSERT_TRUE(conn.has_value());
    db_ = std::move(*conn);
    // Column v has no declared type, so SQLite stores text, integers and NULL in it as given,
    // without converting them.
    ASSERT_TRUE(db_.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v)").has_value());
  }

  // Puts `literal` into a row and reads it back with `read`; true when the
  // read succeeded.
  bool read_ok(const std::string& literal, const std::function<bool(const Statement&)>& read) {
    // The literal becomes part of the SQL text, so it must be a complete SQL expression with its
    // own quotes. The reader runs only after step() has put the statement on its single row.
    auto stmt = db_.prepare_uncached("SELECT " + literal);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->step().value());
    return read(*stmt);
  }

  // Members are destroyed in reverse order, so the connection goes before the folder object that
  // holds its file.
  tavro_test::TempDir tmp_;
  Connection db_;
};

TEST_F(Sql, StrictReads) {
  struct Case {
    const char* name;
    const char* literal;
    std::function<bool(const Statement&)> read;
    bool ok;
  };
  // Reads do not coerce: the number 5 is no text, '5' is no integer and 1.5 is not cut to 1.
  // Integers are range checked, so 4294967295 fits u32 and 4294967296 fails. The exceptions are
  // size, which turns -5 into 0, and boolean, which takes 2 as true. The opt_ readers accept NULL
  // as an empty optional but still fail on bad text or a number out of range.
  const Case cases[] = {
      {"text", "'abc'", [](const Statement& s) { return s.text(0).has_value(); }, true},
      {"null text", "NULL", [](const Statement& s) { return s.text(0).has_value(); }, false},
      {"number as text", "5", [](const Statement& s) { return s.text(0).has_value(); }, false},
      {"text not utf-8", "CAST(x'ff61' AS TEXT)", [](const Statement& s) { return s.text(0).has_value(); }, false},
      {"optional null text", "NULL",
       [](const Statement& s) { return s.opt_text(0).has_value() && !s.opt_text(0)->has_value(); }, true},
      {"optional bad text", "CAST(x'c0af' AS TEXT)", [](const Statement& s) { return s.opt_text(0).has_value(); },
       false},
      {"integer", "-7", [](const Statement& s) { return s.i64(0) == -7; }, true},
      {"null integer", "NULL", [](const Statement& s) { return s.i64(0).has_value(); }, false},
      {"real as integer", "1.5", [](const Statement& s) { return s.i64(0).has_value(); }, false},
      {"text as integer", "'5'", [](const Statement& s) { return s.i64(0).has_value(); }, false},
      {"u32 top", "4294967295", [](const Statement& s) { return s.u32(0) == 4294967295u; }, true},
      {"u32 over", "4294967296", [](const Statement& s) { return s.u32(0).has_value(); }, false},
      {"u32 negative", "-1", [](const Statement& s) { return s.u32(0).has_value(); }, false},
      {"u16 over", "65536", [](const Statement& s) { return s.opt_u16(0).has_value(); }, false},
      {"u16 null", "NULL", [](const Statement& s) { return s.opt_u16(0).has_value() && !s.opt_u16(0)->has_value(); },
       true},
      {"negative size", "-5", [](const Statement& s) { return s.size(0) == 0u; }, true},
      {"boolean", "2", [](const Statement& s) { return s.boolean(0) == true; }, true},
      {"real", "0.25", [](const Statement& s) { return s.f64(0) == 0.25; }, true},
      {"blob", "x'0102'", [](const Statement& s) { return s.opt_blob(0).value()->size() == 2; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok(c.literal, c.read), c.ok);
  }
}

TEST_F(Sql, FailedReadEndsCollectWithNoRows) {
  // Ordered by k, the read succeeds for 'a' and fails on the NULL of 'b', so the whole result is
  // an error and the 'x' already read is not handed out.
  ASSERT_TRUE(db_.exec("INSERT INTO t VALUES ('a', 'x'), ('b', NULL), ('c', 'z')").has_value());
  auto stmt = db_.prepare("SELECT v FROM t ORDER BY k");
  auto all = collect<std::string>(*stmt, [](const Statement& s) { return s.text(0); });
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind, DbErrorKind::Sqlite);
  EXPECT_EQ(to_string(all.error()).rfind("library database: ", 0), 0u);
}

TEST_F(Sql, CachedStatementIsResetAndReused) {
  ASSERT_TRUE(db_.exec("INSERT INTO t VALUES ('a', 1), ('b', 2)").has_value());
  const std::string q = "SELECT v FROM t WHERE k = ?1";
  sqlite3_stmt* first = nullptr;
  {
    auto s = db_.prepare(q);
    ASSERT_TRUE(s->bind(1, "a").has_value());
    ASSERT_TRUE(s->step().value());
    // The raw pointer outlives s but is only compared, never used to reach the statement.
    first = s->handle();
    // Left mid-row: giving it back must reset it.
  }
  {
    auto s = db_.prepare(q);
    // An equal handle shows that the statement came back from the cache instead of being compiled
    // again.
    EXPECT_EQ(s->handle(), first);
    // Bindings were cleared: NULL matches nothing.
    EXPECT_FALSE(s->step().value());
  }
  {
    auto outer = db_.prepare(q);
    auto inner = db_.prepare(q);  // the same text while the first is in use
    // Sharing one handle would let the second bind and step disturb the first, so a cached
    // statement in use is not lent out twice. Below, outer still reads 1 after inner has moved to
    // its own row.
    EXPECT_NE(outer->handle(), inner->handle());
    ASSERT_TRUE(outer->bind(1, "a").has_value());
    ASSERT_TRUE(inner->bind(1, "b").has_value());
    ASSERT_TRUE(outer->step().value());
    ASSERT_TRUE(inner->step().value());
    EXPECT_EQ(outer->i64(0), 1);
    EXPECT_EQ(inner->i64(0), 2);
  }
}

TEST_F(Sql, TransactionRollsBackUnlessCommitted) {
  {
    // Leaving the block without commit() rolls the insert back in the destructor of txn.
    auto txn = db_.begin_write();
    ASSERT_TRUE(txn.has_value());
    ASSERT_TRUE(db_.exec("INSERT INTO t VALUES ('gone', 1)").has_value());
  }
  {
    auto txn = db_.begin_write();
    ASSERT_TRUE(db_.exec("INSERT INTO t VALUES ('kept', 1)").has_value());
    ASSERT_TRUE(txn->commit().has_value());
    EXPECT_FALSE(txn->commit().has_value());  // a second commit is refused
  }
  EXPECT_FALSE(db_.in_transaction());
  auto s = db_.prepare("SELECT group_concat(k) FROM t");
  ASSERT_TRUE(s->step().value());
  // Had the first insert survived, group_concat would list both keys here.
  EXPECT_EQ(s->text(0).value(), "kept");
}

TEST_F(Sql, BindAllAndOptionals) {
  auto ins = db_.prepare("INSERT INTO t VALUES (?1, ?2)");
  // The empty optional is bound as NULL, which the query below confirms by reading v IS NULL as
  // true.
  ASSERT_TRUE(ins->bind_all(std::string("n"), std::optional<std::int64_t>{}).has_value());
  ASSERT_TRUE(ins->run().has_value());
  auto sel = db_.prepare("SELECT v IS NULL FROM t WHERE k = 'n'");
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->boolean(0), true);
  auto bad = db_.prepare("SELECT ?1");
  // The text has one placeholder, so the value 2 has no index to go to and bind_all reports an
  // error.
  EXPECT_FALSE(bad->bind_all(1, 2).has_value());  // more values than placeholders
}

TEST_F(Sql, PathThatLooksLikeAUriStaysAFile) {
  const auto cwd = std::filesystem::current_path();
  // The name under test is relative, so the working directory has to be the temporary folder. It
  // belongs to the whole process, hence the restore at the end.
  std::filesystem::current_path(tmp_.path());
  {
    // With SQLite's URI handling this name would mean a file called odd.db. Creating a table makes
    // SQLite write the file, and the block closes the connection before the check.
    auto conn = Connection::open("file:odd.db");
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->exec("CREATE TABLE x (a)").has_value());
  }
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "file:odd.db"));
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace tavro_core::library::sql
