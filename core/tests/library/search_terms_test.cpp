#include "library/query/search_terms.h"

#include "library/query/browse_cache.h"
#include "library/query/search.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro_core::library::query {
namespace {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;

// The kept words must give the ranked statement's rows in its order: the
// same rows, the same bm25 doubles, ties in rowid order at the cut.
class KeptTerms : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    library_ = insert_library(db_, "/m", 1);
    insert_word_tracks(library_, 300, 12345);
    // Rows that rank the same, more of them than a search shows.
    for (int i = 0; i < 150; ++i) {
      insert_track(db_, row(library_, "gold" + std::to_string(i) + ".flac", "Gold", "Gold", std::string("Gold")));
    }
  }

  static std::vector<std::int64_t> ids_of(const std::vector<Track>& tracks) {
    std::vector<std::int64_t> out;
    for (const auto& t : tracks) out.push_back(t.id);
    return out;
  }

  // The rows of the ranked statement that search asked before the kept words.
  std::vector<std::int64_t> statement_ids(LibraryDb& db, const std::string& text, std::size_t limit) {
    auto stmt = db.prepare_uncached(
        "SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH ?1 ORDER BY tavro_rank(tracks_fts) LIMIT ?2");
    EXPECT_TRUE(stmt.has_value());
    std::vector<std::int64_t> out;
    if (!stmt || !stmt->bind_all(match_text(text), static_cast<std::int64_t>(limit))) return out;
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row.has_value());
      if (!row || !*row) break;
      out.push_back(stmt->i64(0).value());
    }
    return out;
  }

  std::optional<std::vector<std::int64_t>> kept_ids(LibraryDb& db, const std::string& text, std::size_t limit) {
    auto lists = cache::Lists::of(db, UserId::LOCAL);
    EXPECT_TRUE(lists.has_value());
    if (!lists) return std::nullopt;
    auto ids = detail::kept_ranked_ids(db, **lists, match_groups(text), limit);
    EXPECT_TRUE(ids.has_value()) << to_string(ids.error());
    return ids ? *ids : std::nullopt;
  }

  // Every query of the table, by the kept words and by search itself,
  // against the statement.
  void expect_as_statement(LibraryDb& db, const char* when) {
    SCOPED_TRACE(when);
    const char* queries[] = {"g", "G", "e", "é", "É", "ÉTÉ", "Été", "ete", "ß", "s", "ø", "o", "æ", "Æ",
                             "gr", "go", "ga", "g e", "g g", "k l", "gold", "x", "z", "st ø"};
    for (const char* q : queries) {
      for (const std::size_t limit : {SEARCH_TRACKS, std::size_t{7}, std::size_t{1000}}) {
        SCOPED_TRACE(std::string(q) + " limit " + std::to_string(limit));
        const auto expected = statement_ids(db, q, limit);
        const auto kept = kept_ids(db, q, limit);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(*kept, expected);
        if (limit != SEARCH_TRACKS || !short_query(match_groups(q))) continue;
        // search adds the folded words' finds after the statement's rows.
        const auto found = search(db, UserId::LOCAL, q);
        ASSERT_TRUE(found.has_value());
        auto got = ids_of(found->tracks);
        got.resize(std::min(got.size(), expected.size()));
        EXPECT_EQ(got, expected);
      }
    }
  }

  std::int64_t library_ = 0;
};

TEST_F(KeptTerms, RankAsTheStatementThroughChangesOnAnotherConnection) {
  expect_as_statement(db_, "first read");
  expect_as_statement(db_, "kept");

  auto other = open_db(tmp_ / "library.db");
  ASSERT_TRUE(other.has_value());
  auto& writer = other->db;
  // A word no row had (so a term past the sorted ones), a title rewritten,
  // a row gone, and a tie broken.
  insert_track(writer, row(library_, "new.flac", "Zéphyr Gold", "Zed", std::string("Zoo")));
  exec_ok(writer, "UPDATE tracks SET title = 'Gavotte ÉTÉ gold' WHERE rel_path = 'f7.flac'");
  exec_ok(writer, "DELETE FROM tracks WHERE rel_path IN ('f8.flac', 'gold3.flac')");
  exec_ok(writer, "UPDATE tracks SET album = NULL WHERE rel_path = 'gold10.flac'");
  expect_as_statement(db_, "after writes by another connection");
  expect_as_statement(writer, "on the writing connection");

  // More row writes than a patch takes: read afresh.
  exec_ok(writer, "UPDATE tracks SET title = title || ' Zap' WHERE rel_path LIKE 'f%'");
  for (int i = 0; i < 5; ++i) exec_ok(writer, "UPDATE tracks SET title = title");
  expect_as_statement(db_, "after many writes");
}

TEST_F(KeptTerms, InsideAWriteTheStatementAnswers) {
  expect_as_statement(db_, "kept before");
  auto txn = db_.begin_write();
  ASSERT_TRUE(txn.has_value());
  exec_ok(db_, "UPDATE tracks SET title = 'Garde' WHERE rel_path = 'gold1.flac'");
  auto lists = cache::Lists::of(db_, UserId::LOCAL);
  ASSERT_TRUE(lists.has_value());
  const auto kept = detail::kept_ranked_ids(db_, **lists, match_groups("g"), SEARCH_TRACKS);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->has_value());
  const auto found = search(db_, UserId::LOCAL, "g").value();
  auto got = ids_of(found.tracks);
  const auto expected = statement_ids(db_, "g", SEARCH_TRACKS);
  got.resize(std::min(got.size(), expected.size()));
  EXPECT_EQ(got, expected);
}

TEST(ShortQuery, AnySpellingOfAtMostTwoCharacters) {
  struct Case {
    const char* query;
    bool short_one;
  };
  const Case cases[] = {{"g", true}, {"gr", true}, {"gra", false}, {"gra l", true}, {"ét", true},
                        {"été", false}, {"ß", true}, {"øst", false}, {"日本", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(short_query(match_groups(c.query)), c.short_one);
  }
}

}  // namespace
}  // namespace tavro_core::library::query
