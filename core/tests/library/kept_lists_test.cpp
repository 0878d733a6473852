// The kept browsing lists: patched or read again, they must give the
// statements' answers exactly, and never outlive a change of what they were
// read from.

#include "library/query/query.h"

#include "query_lists_fixture.h"

#include <gtest/gtest.h>

namespace tavro_core::library::query {
namespace {

using namespace lists_fixture;

TEST_F(QueryLists, KeptListsNoticeEveryChange) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto other = insert_library(db_, "/m/other", std::nullopt);
  insert_track(db_, track(a, "Band", std::string("Blue")));
  auto r = track(other, "Hidden", std::string("Away"));
  insert_track(db_, r);
  auto second = open_db(tmp_ / "library.db");
  ASSERT_TRUE(second.has_value());

  auto names = [&] { return artist_names(UserId::LOCAL); };
  auto count = [&] { return library_stats(db_, UserId::LOCAL).value().tracks; };
  auto found = [&](const char* word) { return search(db_, UserId::LOCAL, word).value().artists.size(); };
  ASSERT_EQ(names(), (std::vector<std::string>{"Band"}));
  ASSERT_EQ(count(), 1);
  ASSERT_EQ(found("band"), 1u);

  // A row written by this connection.
  insert_track(db_, track(a, "Cellist", std::string("Low")));
  EXPECT_EQ(names(), (std::vector<std::string>{"Band", "Cellist"}));
  EXPECT_EQ(found("cell"), 1u);
  // A row changed by another connection.
  exec_ok(second->db, "UPDATE tracks SET group_artist = 'Drummer' WHERE group_artist = 'Cellist'");
  EXPECT_EQ(names(), (std::vector<std::string>{"Band", "Drummer"}));
  EXPECT_EQ(found("cell"), 0u);
  EXPECT_EQ(found("drum"), 1u);
  // A grant, then a scope.
  exec_ok(db_, "INSERT INTO user_library_access VALUES (1, " + std::to_string(other) + ")");
  EXPECT_EQ(names(), (std::vector<std::string>{"Band", "Drummer", "Hidden"}));
  scope_to(other);
  EXPECT_EQ(names(), (std::vector<std::string>{"Hidden"}));
  EXPECT_EQ(all_tracks(db_, UserId::LOCAL)->size(), 1u);
  exec_ok(db_, "DELETE FROM temp.lib_scope");
  EXPECT_EQ(count(), 3);
  // Inside a transaction the lists see its rows; after a rollback they are gone.
  {
    auto txn = db_.begin_write();
    ASSERT_TRUE(txn.has_value());
    insert_track(db_, track(a, "Flautist", std::string("High")));
    EXPECT_EQ(count(), 4);
    EXPECT_EQ(found("flau"), 1u);
    ASSERT_TRUE(txn->rollback().has_value());
  }
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(found("flau"), 0u);
  EXPECT_EQ(all_tracks(db_, UserId::LOCAL)->size(), 3u);
  // A connection keeps one user's list of every track; another user's takes
  // its place, and a list handed out stays as it was read.
  const auto held = all_tracks(db_, UserId::LOCAL).value();
  EXPECT_EQ(all_tracks(db_, UserId{2})->size(), 0u);
  EXPECT_EQ(answer(all_tracks(db_, UserId::LOCAL)), answer(Reference(db_).all_tracks(UserId::LOCAL)));
  insert_track(db_, track(a, "Oboist", std::string("Reed")));
  EXPECT_EQ(all_tracks(db_, UserId::LOCAL)->size(), 4u);
  EXPECT_EQ(held.size(), 3u);
  exec_ok(db_, "DELETE FROM tracks WHERE group_artist = 'Oboist'");
  // Another user on the same connection has lists of their own.
  EXPECT_EQ(library_stats(db_, UserId{2}).value().tracks, 0);
  EXPECT_EQ(count(), 3);
}

// Rows the lists read: tracks, libraries, grants, and the connection's
// scope. Each case is written by this connection or by another; a kept case
// must not drop the lists, a dropping case must drop them exactly once, and
// either way the lists must stay the statements' answers.
struct ListWrite {
  const char* name;
  bool elsewhere;
  std::string sql;
};

TEST_F(QueryLists, KeptListsOutliveWritesOfOtherTables) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto shared = insert_library(db_, "/m/shared", std::nullopt);
  const std::string id = std::to_string(insert_track(db_, track(a, "Band", std::string("Blue"))));
  insert_track(db_, track(shared, "Guest", std::string("Away")));
  exec_ok(db_, "INSERT INTO api_keys (id, user_id, label, key_hash, created_at) VALUES (1, 2, 'phone', 'h', 1)");
  auto second = open_db(tmp_ / "library.db");
  ASSERT_TRUE(second.has_value());
  expect_lists_match(UserId::LOCAL);
  ASSERT_EQ(search(db_, UserId::LOCAL, "band").value().artists.size(), 1u);

  const std::string play =
      "INSERT INTO plays VALUES (1, '/m/a', 'f1.flac', 1, 10) ON CONFLICT DO UPDATE SET count = count + 1";
  const ListWrite cases[] = {
      {"a play counted", false, play},
      {"a play counted elsewhere", true, play},
      {"a star", false, "INSERT INTO favorites (user_id, kind, name, sub, starred_at) VALUES (1, 'track', '/m/a', 'f1.flac', 5)"},
      {"the star taken back elsewhere", true, "DELETE FROM favorites"},
      {"a measured level", true, "INSERT INTO loudness VALUES (" + id + ", 0, 100, -7.5, 0.9, 'measured')"},
      {"sound features", true, "INSERT INTO features VALUES (" + id + ", 0, 100, 1, x'00')"},
      {"an equaliser choice", false, "INSERT INTO eq_choices VALUES (1, " + id + ", '{}', 1)"},
      {"a lyrics offset", false, "INSERT INTO lyrics_offsets VALUES (1, " + id + ", 250)"},
      {"a saved queue", false, "INSERT INTO playlists (user_id, name, created_at, changed_at) VALUES (1, 'Queue', 1, 1)"},
      {"a device key used", true, "UPDATE api_keys SET last_used_at = 9 WHERE id = 1"},
      {"a password set", true, "UPDATE users SET password_hash = 'h' WHERE id = 2"},
      {"a web lookup kept", true, "INSERT INTO lookups VALUES ('artist', 'band', 'web', 1, 'none', NULL)"},
      {"a remote action queued", false, "INSERT INTO remote_outbox (server, action, target, at) VALUES ('s', 'star', 'x', 1)"},
      {"the scope set and cleared", false, "INSERT INTO temp.lib_scope VALUES (-1); DELETE FROM temp.lib_scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto drops = cache::drops(db_);
    exec_ok(c.elsewhere ? second->db : db_, c.sql);
    expect_lists_match(UserId::LOCAL);
    EXPECT_EQ(search(db_, UserId::LOCAL, "band").value().artists.size(), 1u);
    EXPECT_EQ(cache::drops(db_), drops);
  }
}

TEST_F(QueryLists, WritesOfWhatTheListsReadDropThem) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto b = insert_library(db_, "/m/b", 1);
  const auto shared = insert_library(db_, "/m/shared", std::nullopt);
  const auto anns = insert_library(db_, "/m/ann", 2);
  const std::string id = std::to_string(insert_track(db_, track(a, "Band", std::string("Blue"))));
  const std::string gone = std::to_string(insert_track(db_, track(a, "Leaver", std::string("Last"))));
  insert_track(db_, track(b, "Bee", std::string("Hive")));
  insert_track(db_, track(shared, "Guest", std::string("Away")));
  insert_track(db_, track(anns, "Ann", std::string("Own")));
  exec_ok(db_, "INSERT INTO user_library_access VALUES (2, " + std::to_string(shared) + ")");
  auto second = open_db(tmp_ / "library.db");
  ASSERT_TRUE(second.has_value());
  auto new_track = [](std::int64_t library, const char* rel, const char* group) {
    return fmt::format("INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, "
                       "group_artist) VALUES ({}, '{}', 0, 1, 50, 'flac', 1, 'New', '{}')",
                       library, rel, group);
  };
  const ListWrite cases[] = {
      {"a track added", false, new_track(a, "new.flac", "Newcomer")},
      {"a track added elsewhere", true, new_track(a, "other.flac", "Other")},
      {"a title changed elsewhere", true, "UPDATE tracks SET title = 'Renamed' WHERE id = " + id},
      {"a track regrouped", false, "UPDATE tracks SET group_artist = 'Band Two' WHERE id = " + id},
      {"a track removed elsewhere", true, "DELETE FROM tracks WHERE id = " + gone},
      {"a grant", false, "INSERT INTO user_library_access VALUES (1, " + std::to_string(shared) + ")"},
      {"the grant taken back elsewhere", true, "DELETE FROM user_library_access WHERE user_id = 1"},
      {"a library shared elsewhere", true, "UPDATE libraries SET owner_id = NULL, shared = 1 WHERE id = " + std::to_string(a)},
      {"a library given back", false, "UPDATE libraries SET owner_id = 1, shared = 0 WHERE id = " + std::to_string(a)},
      {"a library's server set", false, "UPDATE libraries SET server = 'home' WHERE id = " + std::to_string(b)},
      {"a library added", false, "INSERT INTO libraries (key, root, owner_id, shared) VALUES ('/m/c', '/m/c', 1, 0)"},
      {"a library removed elsewhere with its tracks", true, "DELETE FROM libraries WHERE id = " + std::to_string(b)},
      {"a user removed elsewhere with their library", true, "DELETE FROM users WHERE id = 2"},
      {"the scope narrowed", false, "INSERT INTO temp.lib_scope VALUES (" + std::to_string(a) + ")"},
      {"the scope cleared", false, "DELETE FROM temp.lib_scope"},
  };
  expect_lists_match(UserId::LOCAL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto drops = cache::drops(db_);
    exec_ok(c.elsewhere ? second->db : db_, c.sql);
    expect_lists_match(UserId::LOCAL);
    EXPECT_EQ(cache::drops(db_), drops + 1);
  }
}

// Track rows written between two reads are patched into the lists of the
// state before (every library visible, few rows): the answers are the
// statements' whatever the write, on this connection or another, one row
// or several; a write the log does not tell of (a library), a value the
// pass does not model or too many rows read everything again.
TEST_F(QueryLists, PatchedListsGiveTheStatementsAnswers) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto b = insert_library(db_, "/m/b", 1);
  std::vector<std::int64_t> ids;
  for (const char* group : {"Band", "Band", "Choir", "Duo", "Duo"}) {
    auto r = track(a, group, std::string(group) + " Album");
    r.genre = std::string("Rock");
    r.year = 2000 + files_;
    r.duration_ms = 1000 * files_;
    r.track_no = files_;
    ids.push_back(insert_track(db_, r));
  }
  auto other = track(b, "Band", std::string("Band Album"));
  other.rel_path = "a.flac";  // the album's first file by whole path
  ids.push_back(insert_track(db_, other));
  auto second = open_db(tmp_ / "library.db");
  ASSERT_TRUE(second.has_value());
  const auto id = [&](std::size_t i) { return std::to_string(ids[i]); };
  const auto new_track = [](std::int64_t library, const char* rel, const char* group, const char* album) {
    return fmt::format("INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, "
                       "group_artist, album, genre, track_no) VALUES ({}, '{}', 0, 1, 50, 'flac', 1, 'New', '{}', '{}', "
                       "'Jazz', 1)",
                       library, rel, group, album);
  };
  struct Case {
    const char* name;
    bool elsewhere;
    std::string sql;
    bool patched;
  };
  const Case cases[] = {
      {"a title changed", true, "UPDATE tracks SET title = 'Aardvark' WHERE id = " + id(1), true},
      {"a title set to itself", false, "UPDATE tracks SET title = title WHERE id = " + id(0), true},
      {"years, numbers and lengths", true,
       "UPDATE tracks SET year = 1970, track_no = NULL, disc_no = 2, duration_ms = NULL WHERE id = " + id(0), true},
      {"a genre changed", false, "UPDATE tracks SET genre = 'Jazz' WHERE id = " + id(2), true},
      {"a track moved to another album", true, "UPDATE tracks SET album = 'Duo Album' WHERE id = " + id(1), true},
      {"a track regrouped", false, "UPDATE tracks SET group_artist = 'Choir', album_artist = 'Choir' WHERE id = " + id(3),
       true},
      {"sort names", true, "UPDATE tracks SET artist_sort = 'Zz', album_artist_sort = 'Aa' WHERE id = " + id(2), true},
      {"a track unplayable", false, "UPDATE tracks SET playable = 0 WHERE id = " + id(4), true},
      {"a track added to an album", true, new_track(a, "n1.flac", "Band", "Band Album"), true},
      {"a new artist", false, new_track(b, "n2.flac", "Echo", "Echo Album"), true},
      {"a track removed", true, "DELETE FROM tracks WHERE id = " + id(4), true},
      {"an artist's last track removed", false, "DELETE FROM tracks WHERE group_artist = 'Echo'", true},
      {"several rows at once", true,
       "UPDATE tracks SET genre = 'Pop', album = album || ' II' WHERE group_artist = 'Band'; " +
           new_track(a, "n3.flac", "Fox", "") + "; DELETE FROM tracks WHERE id = " + id(2),
       true},
      {"a library written too", true,
       "UPDATE tracks SET title = 'Zebra' WHERE id = " + id(0) + "; UPDATE libraries SET server = NULL", false},
      {"a year the pass does not model", false, "UPDATE tracks SET year = 'soon' WHERE id = " + id(0), false},
      {"and back", false, "UPDATE tracks SET year = 1999 WHERE id = " + id(0), false},
      {"and patched again", true, "UPDATE tracks SET year = 1998 WHERE id = " + id(0), true},
      {"an id changed", true, "UPDATE tracks SET id = 9999 WHERE id = " + id(5), false},
  };
  // Searches as a connection that kept nothing answers them: one to a copy
  // of the file.
  const auto searches = [](LibraryDb& db) {
    std::vector<std::string> out;
    for (const char* text : {"band", "album", "song", "new", "duo choir", "s"}) {
      auto found = search(db, UserId::LOCAL, text);
      if (!found) return std::vector<std::string>{"error: " + to_string(found.error())};
      for (const auto& list : {describe(found->artists), describe(found->albums), describe(found->tracks)}) {
        out.insert(out.end(), list.begin(), list.end());
        out.push_back("--");
      }
    }
    return out;
  };
  int copies = 0;
  const auto fresh_searches = [&] {
    const auto copy = tmp_ / ("copy" + std::to_string(++copies) + ".db");
    exec_ok(db_, "VACUUM INTO '" + copy.string() + "'");
    auto opened = open_db(copy);
    EXPECT_TRUE(opened.has_value());
    return opened ? searches(opened->db) : std::vector<std::string>{};
  };
  expect_lists_match(UserId::LOCAL);
  EXPECT_EQ(searches(db_), fresh_searches());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = cache::patches();
    exec_ok(c.elsewhere ? second->db : db_, c.sql);
    EXPECT_EQ(searches(db_), fresh_searches());
    expect_lists_match(UserId::LOCAL);
    // The summary and the track list each patched, or neither.
    EXPECT_EQ(cache::patches(), before + (c.patched ? 2 : 0));
  }
  // More rows than a patch takes.
  const auto before = cache::patches();
  std::string many = "BEGIN;";
  for (int i = 0; i < 2100; ++i) many += "UPDATE tracks SET title = title WHERE id = " + id(0) + ";";
  exec_ok(second->db, many + "COMMIT;");
  expect_lists_match(UserId::LOCAL);
  EXPECT_EQ(cache::patches(), before);
}

// The orders of the albums after a few rows changed are patched from those
// of the state before, yet must be the full sorts, ties in list order
// included: two albums of one title and sort name under different group
// artists tie by name, and equal times and sort names tie the newest list.
TEST_F(QueryLists, PatchedOrdersGiveTheSortsAnswers) {
  const auto a = insert_library(db_, "/m/a", 1);
  const auto b = insert_library(db_, "/m/b", 1, std::string("home"));
  std::vector<std::int64_t> ids;
  const auto add = [&](std::int64_t library, const char* group, std::optional<std::string> album,
                       std::optional<std::int64_t> year, std::int64_t added, const char* sort_name) {
    auto r = track(library, group, std::move(album));
    r.year = year;
    r.added_at = added;
    if (sort_name != nullptr) r.artist_sort = std::string(sort_name);
    ids.push_back(insert_track(db_, r));
  };
  add(a, "Band", std::string("Blue"), 2001, 5, "Same");
  add(a, "Choir", std::string("Blue"), 2001, 5, "Same");
  add(a, "Choir", std::string("Green"), std::nullopt, 7, nullptr);
  add(a, "Duo", std::nullopt, 1999, 5, nullptr);
  add(b, "Duo", std::string("Blue"), 2001, 3, "Same");  // another server
  add(a, "Echo", std::string("Amber"), 2010, 9, nullptr);
  add(a, "Echo", std::string("Amber"), 2010, 9, nullptr);
  auto second = open_db(tmp_ / "library.db");
  ASSERT_TRUE(second.has_value());
  const auto id = [&](std::size_t i) { return std::to_string(ids[i]); };

  // The keys the orders sort by, stated apart: by name (folded title, sort
  // key, server), by artist (sort key, year, folded title, server), newest
  // (later first, then sort key); stable over the albums' list order.
  const auto sorted = [](std::vector<Album> list, auto less) {
    std::stable_sort(list.begin(), list.end(), less);
    return describe(list);
  };
  const auto folded = [](const Album& x) { return x.title ? fold_key(*x.title) : std::string(); };
  const auto expected = [&] {
    Reference ref(db_);
    const auto list = ref.albums(UserId::LOCAL).value();
    return std::vector<std::vector<std::string>>{
        sorted(list,
               [&](const Album& x, const Album& y) {
                 return std::make_tuple(folded(x), x.sort_key, x.server) < std::make_tuple(folded(y), y.sort_key, y.server);
               }),
        sorted(list,
               [&](const Album& x, const Album& y) {
                 return std::make_tuple(x.sort_key, x.year.value_or(0xFFFF), folded(x), x.server) <
                        std::make_tuple(y.sort_key, y.year.value_or(0xFFFF), folded(y), y.server);
               }),
        sorted(list, [](const Album& x, const Album& y) {
          return std::make_pair(-x.added_at, x.sort_key) < std::make_pair(-y.added_at, y.sort_key);
        })};
  };
  const auto orders = [&] {
    return std::vector<std::vector<std::string>>{answer(albums_sorted_by_name(db_, UserId::LOCAL)),
                                                 answer(albums_sorted_by_artist(db_, UserId::LOCAL)),
                                                 answer(newest_albums(db_, UserId::LOCAL, 100))};
  };
  ASSERT_EQ(orders(), expected());

  struct Case {
    const char* name;
    bool elsewhere;
    std::string sql;
    bool patched;  // all three orders from those before
  };
  const Case cases[] = {
      {"a title moves its album to the front", true, "UPDATE tracks SET album = 'Aaa' WHERE id = " + id(2), true},
      {"a tie broken by a sort name", false, "UPDATE tracks SET artist_sort = 'Other' WHERE id = " + id(0), true},
      {"and tied again", true, "UPDATE tracks SET artist_sort = 'Same' WHERE id = " + id(0), true},
      {"an album newer than all", false, "UPDATE tracks SET added_at = 50 WHERE id = " + id(3), true},
      {"a year moves an album among the artist's", true, "UPDATE tracks SET year = 1900 WHERE id = " + id(5), true},
      {"an album split in two", false, "UPDATE tracks SET album = 'Amber II' WHERE id = " + id(6), true},
      {"a new album of a new artist", true,
       "INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, group_artist, "
       "album, artist_sort) VALUES (" + std::to_string(a) + ", 'n.flac', 0, 1, 5, 'flac', 1, 'New', 'Alpha', 'Blue', "
       "'Same')",
       true},
      {"an album's last track removed", false, "DELETE FROM tracks WHERE id = " + id(1), true},
      {"several albums at once", true, "UPDATE tracks SET album = album || ' X' WHERE group_artist IN ('Duo', 'Echo')",
       true},
      {"a library written too", false,
       "UPDATE tracks SET title = 'Zebra' WHERE id = " + id(0) + "; UPDATE libraries SET server = 'x' WHERE id = " +
           std::to_string(b),
       false},
      {"and patched again", true, "UPDATE tracks SET album = 'Blue' WHERE id = " + id(2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = cache::order_patches();
    exec_ok(c.elsewhere ? second->db : db_, c.sql);
    EXPECT_EQ(orders(), expected());
    EXPECT_EQ(cache::order_patches(), before + (c.patched ? 3 : 0));
  }
}

// A rollback takes the count back with the rows, so the lists kept before
// it stay; a write after it that brings the count to the number the rolled
// back one had must still be noticed.
TEST_F(QueryLists, RolledBackWritesKeepTheLists) {
  const auto a = insert_library(db_, "/m/a", 1);
  insert_track(db_, track(a, "Band", std::string("Blue")));
  auto second = open_db(tmp_ / "library.db");
  ASSERT_TRUE(second.has_value());
  auto names = [&] { return artist_names(UserId::LOCAL); };
  ASSERT_EQ(names(), (std::vector<std::string>{"Band"}));
  const auto drops = cache::drops(db_);
  {
    auto txn = db_.begin_write();
    ASSERT_TRUE(txn.has_value());
    insert_track(db_, track(a, "Flautist", std::string("High")));
    EXPECT_EQ(names(), (std::vector<std::string>{"Band", "Flautist"}));
    ASSERT_TRUE(txn->rollback().has_value());
  }
  {
    auto txn = second->db.begin_write();
    ASSERT_TRUE(txn.has_value());
    insert_track(second->db, track(a, "Harpist", std::string("Strings")));
    // Rolled back by the destructor.
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"Band"}));
  EXPECT_EQ(cache::drops(db_), drops);
  insert_track(second->db, track(a, "Oboist", std::string("Reed")));
  EXPECT_EQ(names(), (std::vector<std::string>{"Band", "Oboist"}));
  EXPECT_EQ(cache::drops(db_), drops + 1);
  expect_lists_match(UserId::LOCAL);
}

}  // namespace
}  // namespace tavro_core::library::query
