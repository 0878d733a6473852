// The browsing lists against the statements they stand for: the one-pass
// summary must give the statements' answers exactly.

#include "library/query/query.h"

#include "query_lists_fixture.h"

#include <gtest/gtest.h>

namespace tavro_core::library::query {
namespace {

using namespace lists_fixture;

TEST_F(QueryLists, SummaryGivesTheStatementsAnswers) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto b = insert_library(db_, "/m/b", 1);
  const auto home = insert_library(db_, "srv:home", 1, std::string("home"));
  const auto blank = insert_library(db_, "srv:blank", 1, std::string(""));  // an empty server is not no server
  const auto shared = insert_library(db_, "/m/shared", std::nullopt);
  exec_ok(db_, "INSERT INTO user_library_access VALUES (2, " + std::to_string(shared) + ")");

  // One album over two local roots: its first file is the smaller whole path.
  auto r = track(b, "Band", std::string("Blue"));
  r.rel_path = "a.flac";
  r.year = 2001;
  r.genre = "Rock";
  insert_track(db_, r);
  r = track(a, "Band", std::string("Blue"));
  r.rel_path = "z.flac";
  r.year = 1999;
  r.duration_ms = 1000;
  r.genre = "rock";  // another genre: genres compare exactly
  r.playable = false;
  insert_track(db_, r);
  // The same album again in two mirrors and with no title, an empty title,
  // and names holding the 0x1F the composite keys are joined with.
  for (const auto lib : {home, blank, a}) {
    r = track(lib, "Band", std::string("Blue"));
    r.genre = "Rock";
    r.duration_ms = 250;
    insert_track(db_, r);
  }
  insert_track(db_, track(a, "Band", std::nullopt));
  insert_track(db_, track(a, "Band", std::string("")));
  r = track(a, "A\x1f" "B", std::string("C"));
  r.genre = "Jazz";
  insert_track(db_, r);
  r = track(a, "A", std::string("B\x1f" "C"));
  r.genre = "Jazz";
  insert_track(db_, r);
  // Sort names: the album artist's when there is an album artist, else the
  // artist's; the greatest of an album's.
  r = track(a, "The Owls", std::string("Night"));
  r.album_artist = "The Owls";
  r.album_artist_sort = "Owls, The";
  r.artist_sort = "ignored";
  insert_track(db_, r);
  r = track(a, "The Owls", std::string("Night"));
  r.artist_sort = "Zzz";
  insert_track(db_, r);
  r = track(shared, "Shared One", std::string("Common"));
  r.genre = "";
  insert_track(db_, r);
  r = track(a, "Ünïcode", std::string("Ärger"));
  r.year = 65535;
  insert_track(db_, r);

  struct Case {
    const char* name;
    UserId user;
    std::optional<std::int64_t> scope;
  };
  const Case cases[] = {
      {"owner, every server", UserId::LOCAL, std::nullopt},
      {"one local library in scope (one server)", UserId::LOCAL, a},
      {"a mirror in scope", UserId::LOCAL, home},
      {"granted user", UserId{2}, std::nullopt},
      {"no library in view", UserId{3}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_ok(db_, "DELETE FROM temp.lib_scope");
    if (c.scope) scope_to(*c.scope);
    expect_lists_match(c.user);
    expect_lists_match(c.user);  // and again from what the connection kept
  }
}

TEST_F(QueryLists, ValuesOutsideTheModelGiveTheStatementsAnswersToo) {
  const auto a = insert_library(db_, "/m/a", 1);
  for (int i = 0; i < 3; ++i) {
    auto r = track(a, i == 2 ? "Other" : "Band", std::string("Blue"));
    r.genre = "Rock";
    r.duration_ms = 100;
    r.year = 2000;
    insert_track(db_, r);
  }
  const std::string first = "UPDATE tracks SET ";
  const char* changes[] = {
      "year = 70000",                              // out of range: albums fail, the rest stand
      "year = 'later'",                            // text beside integers: MIN takes the integer
      "playable = 2",                              // counts as playable, sums as 2
      "duration_ms = 9223372036854775807",         // the sums overflow
      "duration_ms = 1.5",                         // real sums
      "added_at = 'x'",                            // text where an integer is read
      "genre = CAST('Rock' AS BLOB)",              // a blob genre
      "artist_sort = x'37', album_artist = NULL",  // a blob sort name
      "album_artist_sort = CAST(x'ff' AS TEXT), album_artist = 'x'",  // sort name that is not UTF-8
      "album = x'41'",                             // a blob title
      "title = 'Caf\xc3\xa9 ' || CAST(x'ff' AS TEXT)",  // not UTF-8 after a letter that is not ASCII
      "playable = 'yes'",                          // text where a flag is read
      "size = -5",                                 // a negative size reads as none
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    exec_ok(db_, first + change + " WHERE id = (SELECT MIN(id) FROM tracks)");
    expect_lists_match(UserId::LOCAL);
    exec_ok(db_, "DELETE FROM tracks");
    for (int i = 0; i < 3; ++i) {
      auto r = track(a, i == 2 ? "Other" : "Band", std::string("Blue"));
      r.genre = "Rock";
      r.duration_ms = 100;
      r.year = 2000;
      insert_track(db_, r);
    }
  }
  // What the join to the libraries gives: a root that breaks the text rule
  // fails the lists that read it; a row of no library is no row.
  const char* library_changes[] = {
      "UPDATE libraries SET root = x'2f6d'",  // a blob
      "UPDATE libraries SET root = CAST(x'2fff' AS TEXT)",  // not UTF-8
      "UPDATE tracks SET library_id = 99 WHERE id = (SELECT MIN(id) FROM tracks)",
      "UPDATE tracks SET library_id = 'a' WHERE id = (SELECT MIN(id) FROM tracks)",
  };
  exec_ok(db_, "PRAGMA foreign_keys = 0");
  for (const char* change : library_changes) {
    SCOPED_TRACE(change);
    exec_ok(db_, change);
    expect_lists_match(UserId::LOCAL);
    exec_ok(db_, fmt::format("UPDATE libraries SET root = '/m/a' WHERE id = {}", a));
    exec_ok(db_, fmt::format("UPDATE tracks SET library_id = {}", a));
  }
  exec_ok(db_, "PRAGMA foreign_keys = 1");
}


// The compact list stores a text once when the row before has the same
// bytes: none, empty and equal texts must each come back as themselves.
TEST_F(QueryLists, EveryTrackComesBackFieldByField) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto b = insert_library(db_, "/m/b", 1);
  struct Case {
    std::int64_t library;
    std::optional<std::string> artist, album, genre;
    std::string format;
    std::optional<std::int64_t> track_no, year, duration;
  };
  const std::optional<std::string> none;
  const std::optional<std::string> empty = std::string();
  const std::optional<std::string> x = std::string("X");
  const Case cases[] = {
      {a, x, x, x, "flac", 1, 1999, 1000},       {a, x, x, x, "flac", 2, 1999, 1000},  // all repeated
      {a, none, none, none, "mp3", {}, {}, {}},  {a, empty, empty, empty, "", 0, 0, 0},
      {a, empty, none, empty, "", {}, 0, -5},    {b, x, empty, x, "flac", 4294967295, 65535, {}},
      {a, x, x, none, "flac", 3, {}, 0},         {b, none, x, x, "ogg", 1, 2000, 7},
  };
  for (const auto& c : cases) {
    auto r = track(c.library, "Band", c.album);
    r.artist = c.artist;
    r.genre = c.genre;
    r.format = c.format;
    r.track_no = c.track_no;
    r.year = c.year;
    r.duration_ms = c.duration;
    r.size = -3;  // reads as 0
    r.playable = r.added_at % 2 == 0;
    insert_track(db_, r);
  }
  Reference ref(db_);
  EXPECT_EQ(answer(all_tracks(db_, UserId::LOCAL)), answer(ref.all_tracks(UserId::LOCAL)));

  // Pages of the list are its tracks at those places, cut at the end.
  const auto list = all_tracks(db_, UserId::LOCAL).value();
  const auto whole = describe(list.tracks());
  ASSERT_EQ(whole.size(), std::size(cases));
  struct Page {
    std::size_t offset, count, first, size;
  };
  for (const Page p : {Page{0, 3, 0, 3}, Page{6, 5, 6, 2}, Page{8, 1, 0, 0}, Page{100, 1, 0, 0},
                       Page{2, static_cast<std::size_t>(-1), 2, 6}, Page{1, 0, 0, 0}}) {
    SCOPED_TRACE(fmt::format("offset {} count {}", p.offset, p.count));
    const auto page = describe(list.tracks(p.offset, p.count));
    EXPECT_EQ(page, std::vector<std::string>(whole.begin() + static_cast<std::ptrdiff_t>(p.first),
                                             whole.begin() + static_cast<std::ptrdiff_t>(p.first + p.size)));
  }
  EXPECT_EQ(describe(list.at(5)), whole[5]);
  EXPECT_EQ(list.id(5), list.at(5).id);
}

TEST_F(QueryLists, LibraryOrderIsAStableSortOfTheWholeKey) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto b = insert_library(db_, "/m/b", 1);
  // Ties everywhere: albums that fold alike, missing numbers, equal folded
  // titles, and the same song in two libraries.
  const char* groups[] = {"The Band", "band", "Band", "Ärzte"};
  const std::optional<std::string> albums_of[] = {std::string("Blue"), std::string("blue"), std::string("BLÜE"),
                                                  std::nullopt, std::string("")};
  const char* titles[] = {"Song", "song", "Sóng", "Another"};
  int n = 0;
  for (int round = 0; round < 3; ++round) {
    for (const char* group : groups) {
      for (const auto& album : albums_of) {
        for (const char* title : titles) {
          auto r = track(++n % 3 == 0 ? b : a, group, album);
          r.title = title;
          if (n % 4 != 0) r.track_no = n % 5;
          if (n % 7 == 0) r.disc_no = 2;
          if (n % 6 == 0) r.artist_sort = "Sorted";
          insert_track(db_, r);
        }
      }
    }
  }
  Reference ref(db_);
  const auto expected = answer(ref.all_tracks(UserId::LOCAL));
  EXPECT_EQ(answer(all_tracks(db_, UserId::LOCAL)), expected);
  EXPECT_EQ(answer(all_tracks(db_, UserId::LOCAL)), expected);  // from the kept order
  auto list = ref.all_tracks(UserId::LOCAL).value();
  std::reverse(list.begin(), list.end());
  sort_library_order(list);
  std::reverse(list.begin(), list.end());
  auto again = ref.all_tracks(UserId::LOCAL).value();
  std::reverse(again.begin(), again.end());
  std::stable_sort(again.begin(), again.end(), [](const Track& x, const Track& y) {
    auto key = [](const Track& t) {
      return std::make_tuple(t.sort_key, t.album ? fold_key(*t.album) : std::string(), t.disc_no.value_or(1),
                             t.track_no.value_or(0xFFFFFFFFu), fold_key(t.title));
    };
    return key(x) < key(y);
  });
  std::reverse(again.begin(), again.end());
  EXPECT_EQ(describe(list), describe(again));
}

TEST_F(QueryLists, RankedTracksAreTheStatementsRows) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto other = insert_library(db_, "/m/other", 2);
  // More equal matches than the limit, so the limit cuts among ties, and
  // better ones spread between them.
  for (int i = 0; i < 150; ++i) {
    auto r = track(i % 5 == 0 ? other : a, "Band", std::string("Harbour"));
    r.title = i % 10 == 3 ? "Lantern" : (i % 10 == 7 ? "Lantern Lantern" : "Lantern of the long road home");
    insert_track(db_, r);
  }
  Reference ref(db_);
  struct Case {
    const char* name;
    UserId user;
    const char* text;
  };
  const Case cases[] = {
      {"one user sees every track", UserId::LOCAL, "lant"},
      {"two words", UserId::LOCAL, "lant road"},
      {"a user who sees part", UserId{2}, "lant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user == UserId::LOCAL) exec_ok(db_, "UPDATE libraries SET owner_id = 1");
    else exec_ok(db_, "UPDATE libraries SET owner_id = 2 WHERE id = " + std::to_string(other));
    auto expected = ref.search_ids(c.user, c.text);
    ASSERT_TRUE(expected.has_value());
    auto got = search(db_, c.user, c.text);
    ASSERT_TRUE(got.has_value());
    std::vector<std::int64_t> ids;
    for (const auto& t : got->tracks) ids.push_back(t.id);
    EXPECT_EQ(ids, *expected);
    EXPECT_FALSE(ids.empty());
  }
}

}  // namespace
}  // namespace tavro_core::library::query
