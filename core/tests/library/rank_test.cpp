#include "library/db/rank.h"

#include "library/db/db.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavro_core::library {
namespace {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;

class Rank : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    library_ = insert_library(db_, "/m", 1);
    const char* titles[] = {"Kalo Kalo Kalo", "Kalimba", "Velnor", "Kaleidoscope Dreams", "Dra Fi", "Sen Ta Kalo",
                            "Ost An", "Karaoke Night Kalo", "Mu", "Lo Fi Kalo Ri"};
    int n = 0;
    for (const char* title : titles) {
      ++n;
      insert_track(db_, row(library_, "f" + std::to_string(n) + ".flac", title, n % 2 ? "Kara Band" : "Velno",
                            n % 3 ? std::optional<std::string>("Kalo Sessions") : std::nullopt));
    }
    // Over 127 tokens in one column, so its count takes two bytes.
    std::string long_title;
    for (int i = 0; i < 300; ++i) long_title += i % 7 == 0 ? "kalo " : "word ";
    long_id_ = insert_track(db_, row(library_, "long.flac", long_title, "Someone", std::string("Ka")));
  }

  // Each matching row's score by bm25() and by the ranking function of the
  // index: the spelling's (tracks_fts) or the folded words' (tracks_words).
  std::vector<std::pair<double, double>> scores(const std::string& match, const std::string& index = "tracks_fts") {
    const std::string function = index == "tracks_fts" ? kRankFunction : kWordsRankFunction;
    auto stmt = db_.prepare_uncached("SELECT bm25(" + index + "), " + function + "(" + index + ") FROM " + index +
                                     " WHERE " + index + " MATCH ?1 ORDER BY rowid");
    EXPECT_TRUE(stmt.has_value());
    std::vector<std::pair<double, double>> out;
    if (!stmt || !stmt->bind_all(match)) return out;
    while (true) {
      auto row = stmt->step();
      EXPECT_TRUE(row.has_value());
      if (!row || !*row) break;
      out.emplace_back(stmt->f64(0).value(), stmt->f64(1).value());
    }
    return out;
  }

  void expect_same_as_bm25(const char* when) {
    SCOPED_TRACE(when);
    const char* matches[] = {R"("ka"*)", R"("kalo"*)", R"("kalo"* "ri"*)", R"(("velno"* OR "velnø"*))",
                             R"("word"*)", R"("nothing"*)", R"("lo"* "fi"*)"};
    for (const char* index : {"tracks_fts", "tracks_words"}) {
      for (const char* match : matches) {
        SCOPED_TRACE(std::string(index) + " " + match);
        const auto got = scores(match, index);
        for (const auto& [bm25, ours] : got) EXPECT_EQ(bm25, ours);
        if (std::string(match) != R"("nothing"*)") {
          EXPECT_FALSE(got.empty());
        }
      }
    }
  }

  std::int64_t library_ = 0;
  std::int64_t long_id_ = 0;
};

TEST_F(Rank, GivesBm25sScoreThroughChangesAndInsideAWrite) {
  expect_same_as_bm25("first");
  expect_same_as_bm25("again, from the kept lengths");

  exec_ok(db_, "UPDATE tracks SET title = 'Kalo and many more words than before' WHERE title = 'Kalimba'");
  exec_ok(db_, "DELETE FROM tracks WHERE title = 'Mu'");
  insert_track(db_, row(library_, "new.flac", "Kalo Kalo", "Velno", std::string("Kalo")));
  expect_same_as_bm25("after an update, a delete and an insert");

  {
    auto txn = db_.begin_write();
    ASSERT_TRUE(txn.has_value());
    exec_ok(db_, "UPDATE tracks SET title = 'Kalo' WHERE id = " + std::to_string(long_id_));
    expect_same_as_bm25("inside a write of its own");
  }  // rolled back
  expect_same_as_bm25("after the rollback");
}

// Lengths another connection read at the same state are taken, never those
// of another state: after writes by one connection, the others rank as
// bm25() does, whichever read last.
TEST_F(Rank, ConnectionsTakeTheLengthsOfTheirOwnState) {
  auto other = open_db(tmp_ / "library.db");
  ASSERT_TRUE(other.has_value());
  keep_rank_lengths(other->db);
  expect_same_as_bm25("the other connection's lengths");
  exec_ok(other->db, "UPDATE tracks SET title = 'Kalo and many more words than before' WHERE title = 'Kalimba'");
  exec_ok(other->db, "UPDATE tracks SET title = 'Kalo Kalo Ri Ri' WHERE title = 'Dra Fi'");
  keep_rank_lengths(other->db);
  expect_same_as_bm25("after the other's writes, its lengths of the new state");
  // Lengths of a later state than this connection reads are not taken.
  auto txn = db_.begin_read();
  ASSERT_TRUE(txn.has_value());
  expect_same_as_bm25("inside a read");
  exec_ok(other->db, "UPDATE tracks SET title = 'Kalimba' WHERE title LIKE 'Kalo and many%'");
  keep_rank_lengths(other->db);
  expect_same_as_bm25("inside the read, after a later state was shared");
  ASSERT_TRUE(txn->commit().has_value());
  expect_same_as_bm25("after the read");
}

// Shows the lengths are kept with the count: a row rewritten while the
// count is put back keeps its old length in the ranking.
TEST_F(Rank, KeptLengthsFollowTheChangeCount) {
  const auto before = scores(R"("kalo"*)");
  const std::int64_t count = scalar("SELECT n FROM browse_changes");
  exec_ok(db_, "UPDATE tracks SET title = 'Kalo' WHERE id = " + std::to_string(long_id_));
  exec_ok(db_, "UPDATE browse_changes SET n = " + std::to_string(count));
  const auto stale = scores(R"("kalo"*)");
  ASSERT_EQ(stale.size(), before.size());
  EXPECT_NE(stale.back().first, stale.back().second);

  exec_ok(db_, "UPDATE browse_changes SET n = n + 1");
  for (const auto& [bm25, ours] : scores(R"("kalo"*)")) EXPECT_EQ(bm25, ours);
}

}  // namespace
}  // namespace tavro_core::library
