/*
 * Drives the library functions against a test database and checks both what they return and what
 * the tables then hold. Folders reach the tables by two ways: sync_local_libraries for one user's
 * list and sync_server_accounts for a configuration of users, libraries and grants. Rows are
 * matched by a normalised folder key, so a library keeps its id and tracks while its folder stays
 * listed, and loses both when it leaves. The tests therefore sync first, attach tracks to the ids
 * returned, then sync again and compare. What a user may browse is read through the visibility
 * condition, which set_scope can narrow further.
 */
#include "library/db/libraries.h"

#include "config/server_config.h"
#include "library/db/visibility.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavro_core::library {
namespace {

namespace fs = std::filesystem;

class Libraries : public tavro_test::LibraryTest {
 protected:
  // Returns the new track's id, which the tests compare with what visible_tracks finds. The
  // library row must come first, since the track is tied to it by id and not by folder.
  std::int64_t add_track(std::int64_t library_id, const std::string& rel) {
    return tavro_test::insert_track(db_, row(library_id, rel, rel, "A"));
  }
  void exec(const std::string& sql) { tavro_test::exec_ok(db_, sql); }

  // The tracks `user` may browse, through the shared visibility condition.
  std::vector<std::int64_t> visible_tracks(std::int64_t user) {
    // The condition is spliced in as text and takes the user as parameter 1. It is joined to both
    // tables under the aliases t and l. Sorting by id lets a test compare the result with a plain
    // list in the order of insertion.
    auto stmt = db_.prepare_uncached("SELECT t.id FROM tracks t JOIN libraries l ON l.id = t.library_id WHERE " +
                                     std::string(VISIBLE_TO_USER) + " ORDER BY t.id");
    EXPECT_TRUE(stmt->bind(1, user).has_value());
    // A failed step ends the loop like the last row does, so a read error shows up as a list that
    // is too short in the caller's comparison.
    std::vector<std::int64_t> out;
    while (stmt->step().value_or(false)) out.push_back(stmt->i64(0).value());
    return out;
  }
};

// The two iterators pick the vector's range constructor, which makes one path from each C string.
std::vector<fs::path> folders(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

// The result follows the order of the request, not the alphabet: /m/b is asked for first and comes
// back first, although /m/a sorts before it.
TEST_F(Libraries, LocalSyncIsStableAndKeepsOrder) {
  const auto wanted = folders({"/m/b", "/m/a"});
  auto first = sync_local_libraries(db_, UserId::LOCAL, wanted);
  ASSERT_TRUE(first.has_value()) << to_string(first.error());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].root, fs::path("/m/b"));
  EXPECT_EQ((*first)[1].root, fs::path("/m/a"));
  for (const auto& lib : *first) {
    EXPECT_EQ(lib.owner, UserId::LOCAL);
    EXPECT_FALSE(lib.shared);
  }
  // The same list again must find the rows of the first pass instead of writing new ones, so the
  // table still holds two libraries, not four.
  auto second = sync_local_libraries(db_, UserId::LOCAL, wanted);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  // These paths are already in normal form, so key and root are the same text. Owner 1 is the row
  // behind UserId::LOCAL.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM libraries WHERE key = root AND owner_id = 1 AND shared = 0"), 2);
}

// Leaving a folder out of the list is a deletion, not a pause. Of the two tracks, x.flac goes with
// /m/b and y.flac stays with /m/a.
TEST_F(Libraries, DroppedFolderTakesItsTracksAndComesBackAsANewRow) {
  auto both = sync_local_libraries(db_, UserId::LOCAL, folders({"/m/b", "/m/a"}));
  ASSERT_TRUE(both.has_value());
  const std::int64_t b_id = (*both)[0].id;
  add_track(b_id, "x.flac");
  add_track((*both)[1].id, "y.flac");

  auto only_a = sync_local_libraries(db_, UserId::LOCAL, folders({"/m/a"}));
  ASSERT_TRUE(only_a.has_value());
  ASSERT_EQ(only_a->size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM libraries WHERE root = '/m/b'"), 0);

  // The order is now a, b, so the folder that came back is at index 1. It gets a fresh id and
  // starts without tracks; an id remembered from before the drop does not lead to it.
  auto again = sync_local_libraries(db_, UserId::LOCAL, folders({"/m/a", "/m/b"}));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 2u);
  EXPECT_NE((*again)[1].id, b_id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks WHERE library_id = " + std::to_string((*again)[1].id)), 0);
}

// User 1 owns the mirror too, so ownership alone does not mark a row as the local sync's to
// change: a row with a server set is left out as well.
TEST_F(Libraries, LocalSyncLeavesOtherOwnersAndMirrorsAlone) {
  exec("INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user');"
       "INSERT INTO libraries (key, root, owner_id, shared) VALUES ('/m/c', '/m/c', 2, 0);"
       "INSERT INTO libraries (key, root, owner_id, shared, server) VALUES ('srv:home', 'srv:home', 1, 0, 'home')");
  // The result can be shorter than the request. /m/c already belongs to user 2, so it is neither
  // taken over nor reported as an error, and index 0 is /m/a although it was asked for second.
  // Callers must match by root, not by position.
  auto synced = sync_local_libraries(db_, UserId::LOCAL, folders({"/m/c", "/m/a"}));
  ASSERT_TRUE(synced.has_value());
  ASSERT_EQ(synced->size(), 1u);
  EXPECT_EQ((*synced)[0].root, fs::path("/m/a"));
  EXPECT_EQ(scalar("SELECT owner_id FROM libraries WHERE key = '/m/c'"), 2);

  // An empty list removes the user's remaining folder, /m/a, and still succeeds. The mirror
  // survives, and the listing of local libraries does not show it.
  ASSERT_TRUE(sync_local_libraries(db_, UserId::LOCAL, {}).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM libraries WHERE server = 'home'"), 1);
  auto listed = list_local_libraries(db_, UserId::LOCAL);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST_F(Libraries, AFoldersTrackCountIsItsOwnLibrarysAlone) {
  auto both = sync_local_libraries(db_, UserId::LOCAL, folders({"/m/a", "/m/b"}));
  ASSERT_TRUE(both.has_value());
  add_track((*both)[0].id, "x.flac");
  add_track((*both)[0].id, "y.flac");
  add_track((*both)[1].id, "z.flac");
  exec("INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user');"
       "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (9, '/m/c', '/m/c', 2, 0)");
  // Library 9 does hold a track, so the 0 expected for /m/c below comes from its owner and not
  // from an empty folder.
  add_track(9, "w.flac");
  struct Case {
    const char* folder;
    std::uint64_t tracks;
  };
  // The folder is looked up by its normalised key: /m/a/ finds the two tracks of /m/a, and /m//b
  // the one of /m/b. A folder of another user and an unknown one both count 0 rather than fail.
  const Case cases[] = {{"/m/a", 2}, {"/m/a/", 2}, {"/m//b", 1}, {"/m/c", 0}, {"/m/none", 0}};
  for (const auto& c : cases) {
    const auto count = folder_track_count(db_, UserId::LOCAL, c.folder);
    ASSERT_TRUE(count.has_value()) << c.folder;
    EXPECT_EQ(*count, c.tracks) << c.folder;
  }
}

// The byte 0xff is not valid UTF-8, so the key holds the replacement character U+FFFD (65533) in
// its place. Such a key cannot be turned back into the path, and it must not be used to open the
// folder.
TEST_F(Libraries, KeysOfPathsThatAreNotUtf8AreLossy) {
  auto synced = sync_local_libraries(db_, UserId::LOCAL, folders({"/m/\xff"}));
  ASSERT_TRUE(synced.has_value());
  ASSERT_EQ(synced->size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM libraries WHERE key = '/m/' || char(65533)"), 1);
}

TEST_F(Libraries, ScopeNarrowsOnlyWhatTheUserMaySee) {
  // User 1 owns libraries 7 and 8, user 2 owns 9, and none is shared, so t7 and t8 are the most
  // that user 1 can ever see here.
  exec("INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user');"
       "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (7, '/m/7', '/m/7', 1, 0),"
       " (8, '/m/8', '/m/8', 1, 0), (9, '/m/9', '/m/9', 2, 0)");
  const std::int64_t t7 = add_track(7, "a.flac");
  const std::int64_t t8 = add_track(8, "b.flac");
  add_track(9, "c.flac");

  struct Case {
    const char* name;
    // No value and an empty list are opposites: the first leaves the view unrestricted, the second
    // hides everything. Treating an empty list as "not set" would show a user what was meant to be
    // hidden.
    std::optional<std::vector<std::int64_t>> scope;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"no list: everything the user may see", std::nullopt, {t7, t8}},
      {"empty list: nothing", std::vector<std::int64_t>{}, {}},
      {"one library", std::vector<std::int64_t>{7}, {t7}},
      {"another user's library stays hidden", std::vector<std::int64_t>{9}, {}},
      {"repeated ids", std::vector<std::int64_t>{8, 8, 9}, {t8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The span only borrows the ids, which live in the case table for the whole loop. A new scope
    // replaces the last one instead of narrowing it: after {9} has hidden everything, {8, 8, 9}
    // shows t8 again, and once despite the repeated id.
    std::optional<std::span<const std::int64_t>> scope;
    if (c.scope) scope = std::span<const std::int64_t>(*c.scope);
    ASSERT_TRUE(set_scope(db_, scope).has_value());
    EXPECT_EQ(visible_tracks(1), c.expected);
  }
}

// Five libraries of which three are usable, so a sync returns common, bob-own and both at indexes
// 0, 1 and 2. The tests rely on these positions when they edit the list. Alice is the admin, and
// carol's grant names a library that is not shared.
config::ServerConfig server_config() {
  config::ServerConfig c;
  c.users = {{"alice", true, {"common"}}, {"bob", false, {}}, {"carol", true, {"bob-own"}}};
  c.libraries = {
      {"common", "/srv/common", std::nullopt, true},
      {"bob-own", "/srv/bob", std::string("bob"), false},
      {"both", "/srv/both", std::string("bob"), true},            // shared wins over the owner
      {"orphan", "/srv/orphan", std::string("nobody"), false},    // owner is no user: skipped
      {"ownerless", "/srv/ownerless", std::nullopt, false},       // neither: skipped
  };
  return c;
}

TEST_F(Libraries, ServerAccountsFollowTheConfiguration) {
  const auto config = server_config();
  auto synced = sync_server_accounts(db_, config);
  ASSERT_TRUE(synced.has_value()) << to_string(synced.error());
  ASSERT_EQ(synced->size(), 3u);
  // The outer value says that the query worked, the inner one that the name exists; both must be
  // checked before the id is read.
  const auto bob = user_id(db_, "bob");
  ASSERT_TRUE(bob.has_value() && bob->has_value());
  // The ids are copied from the result, so these lines compare the other fields. The library
  // "both" comes back without an owner although the configuration names bob, because it is shared.
  EXPECT_EQ((*synced)[0], (ServerLibrary{(*synced)[0].id, "common", "/srv/common", std::nullopt, true}));
  EXPECT_EQ((*synced)[1], (ServerLibrary{(*synced)[1].id, "bob-own", "/srv/bob", **bob, false}));
  EXPECT_EQ((*synced)[2], (ServerLibrary{(*synced)[2].id, "both", "/srv/both", std::nullopt, true}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE name = 'alice' AND role = 'admin'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE name = 'bob' AND role = 'user'"), 1);

  const auto id_of = [&](const char* name) { return user_id(db_, name).value().value().value; };
  const std::int64_t common = add_track((*synced)[0].id, "c.flac");
  const std::int64_t own = add_track((*synced)[1].id, "b.flac");
  add_track((*synced)[2].id, "s.flac");
  // A grant shows a shared library; being admin does not; a grant names
  // shared libraries only.
  EXPECT_EQ(visible_tracks(id_of("alice")), std::vector<std::int64_t>{common});
  // Bob sees his own library without a grant. He does not see s.flac in "both": being named as its
  // owner gives him nothing once the library is shared.
  EXPECT_EQ(visible_tracks(id_of("bob")), std::vector<std::int64_t>{own});
  EXPECT_EQ(visible_tracks(id_of("carol")), std::vector<std::int64_t>{});

  // An unchanged configuration must keep the ids, for the three tracks hang on them and would be
  // lost if the libraries were deleted and written again.
  auto again = sync_server_accounts(db_, config);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *synced);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks"), 3);
}

TEST_F(Libraries, LeavingTheConfigurationDeletesLibrariesButKeepsUsers) {
  auto config = server_config();
  auto synced = sync_server_accounts(db_, config);
  ASSERT_TRUE(synced.has_value());
  add_track((*synced)[0].id, "c.flac");
  add_track((*synced)[1].id, "b.flac");
  // A private folder of the local user, in no configuration. The account sync below removes it
  // too: unlike the local sync, it does not keep to rows that it wrote itself.
  exec("INSERT INTO libraries (key, root, owner_id, shared) VALUES ('/desk', '/desk', 1, 0)");

  config.libraries.erase(config.libraries.begin());  // "common" goes
  config.users = {{"bob", true, {}}};                 // alice and carol leave, bob becomes admin
  auto resynced = sync_server_accounts(db_, config);
  ASSERT_TRUE(resynced.has_value());
  ASSERT_EQ(resynced->size(), 2u);
  EXPECT_EQ((*resynced)[0].name, "bob-own");
  // Bob's library moved from index 1 to index 0 but keeps its id, since rows are matched by folder
  // and not by position. Its b.flac is the one track left.
  EXPECT_EQ((*resynced)[0].id, (*synced)[1].id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM libraries WHERE key IN ('/srv/common', '/desk')"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks"), 1);
  // Users who leave keep their rows but no grants. Bob is still listed, so his existing row takes
  // the new role.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_library_access"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE name IN ('alice', 'carol')"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users WHERE name = 'bob' AND role = 'admin'"), 1);
}

// The key is worked out from the text alone, for folders that need not exist. So "x/.." is dropped
// without asking whether x is a link, and a relative path stays relative. The root keeps its
// slash, while other paths lose a trailing one.
TEST(LibraryKey, OneSpellingPerFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"/srv/music/anna", "/srv/music/anna"}, {"/srv/music/anna/", "/srv/music/anna"},
      {"/srv/music//anna", "/srv/music/anna"}, {"/srv//music/./anna//", "/srv/music/anna"},
      {"/srv/music/x/../anna", "/srv/music/anna"}, {"/", "/"},
      {"music/", "music"},
  };
  for (const auto& [written, key] : cases) EXPECT_EQ(library_key(written), key) << written;
}

TEST_F(Libraries, ReSpelledFoldersKeepTheirLibrary) {
  auto config = server_config();
  auto synced = sync_server_accounts(db_, config);
  ASSERT_TRUE(synced.has_value());
  const std::int64_t common = (*synced)[0].id;
  const std::int64_t track = add_track(common, "c.flac");
  auto desk = sync_local_libraries(db_, UserId::LOCAL, folders({"/home/k/Music"}));
  ASSERT_TRUE(desk.has_value());

  // All three spellings normalise to /srv/common, the key stored by the first sync, so the library
  // is found again and its track stays.
  for (const char* spelling : {"/srv/common/", "/srv//common", "/srv/./common//"}) {
    SCOPED_TRACE(spelling);
    config.libraries[0].path = spelling;
    // The optional counter reports the tracks that went with dropped libraries; 0 shows that the
    // new spelling was not taken for another folder.
    std::uint64_t removed = 0;
    auto again = sync_server_accounts(db_, config, &removed);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)[0].id, common);
    EXPECT_EQ(removed, 0u);

    std::uint64_t removed_local = 0;
    auto local = sync_local_libraries(db_, UserId::LOCAL, folders({"/home/k//Music/"}), &removed_local);
    ASSERT_TRUE(local.has_value());
    ASSERT_EQ(local->size(), 1u);
    EXPECT_EQ((*local)[0].id, (*desk)[0].id);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks WHERE id = " + std::to_string(track)), 1);
  // The stored root is the normal form as well, even though the last configuration wrote the path
  // as /srv/./common//.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM libraries WHERE key = '/srv/common' AND root = '/srv/common'"), 1);

  // One folder listed twice is one library, scanned once.
  auto twice = sync_local_libraries(db_, UserId::LOCAL, folders({"/home/k/Music", "/home/k/Music/"}));
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->size(), 1u);
}

// A row written with another spelling of its folder (as before keys were
// normalised) is taken over with all that names it by its key.
TEST_F(Libraries, RowOfAnOlderSpellingIsTakenOverWithWhatNamesIt) {
  // Tracks point to a library by id, but plays, playlist entries and favorites name it by its key
  // text. Changing the key must therefore change those rows in the same go, or the history, the
  // playlists and the stars lose their songs. For a favorite of kind 'track' the key sits in the
  // name column and the relative path in sub.
  exec("INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (7, '/srv/common/', '/srv/common/', NULL, 1);"
       "INSERT INTO plays VALUES (1, '/srv/common/', 'c.flac', 3, 10);"
       "INSERT INTO playlists (id, user_id, name, created_at, changed_at) VALUES (4, 1, 'p', 1, 1);"
       "INSERT INTO playlist_entries VALUES (4, 0, '/srv/common/', 'c.flac');"
       "INSERT INTO favorites (user_id, kind, name, sub, starred_at) VALUES (1, 'track', '/srv/common/', 'c.flac', 1);"
       "INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (8, '/home/k/Music/', '/home/k/Music/', 1, 0);"
       "INSERT INTO plays VALUES (1, '/home/k/Music/', 'd.flac', 1, 10);");
  const std::int64_t track = add_track(7, "c.flac");

  auto local = sync_local_libraries(db_, UserId::LOCAL, folders({"/home/k/Music"}));
  ASSERT_TRUE(local.has_value());
  ASSERT_EQ(local->size(), 1u);
  // Row 8 is kept and renamed rather than replaced, so whatever refers to it by id stays good, and
  // its play is found under the new key.
  EXPECT_EQ((*local)[0].id, 8);
  EXPECT_EQ((*local)[0].root, fs::path("/home/k/Music"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM plays WHERE library_key = '/home/k/Music'"), 1);

  std::uint64_t removed = 0;
  auto synced = sync_server_accounts(db_, server_config(), &removed);
  ASSERT_TRUE(synced.has_value()) << to_string(synced.error());
  EXPECT_EQ((*synced)[0].id, 7);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks WHERE id = " + std::to_string(track)), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM libraries WHERE id = 7 AND key = '/srv/common' AND root = '/srv/common'"), 1);
  // The play count of 3 moves along with the key; it is neither reset nor left behind under the
  // old spelling.
  EXPECT_EQ(scalar("SELECT count FROM plays WHERE library_key = '/srv/common' AND rel_path = 'c.flac'"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM playlist_entries WHERE library_key = '/srv/common'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE name = '/srv/common' AND sub = 'c.flac'"), 1);
}

// The counter holds tracks, not libraries: dropping the one folder /m/b reports 2, for x.flac and
// y.flac.
TEST_F(Libraries, DroppedFoldersCountTheirTracks) {
  auto both = sync_local_libraries(db_, UserId::LOCAL, folders({"/m/b", "/m/a"}));
  ASSERT_TRUE(both.has_value());
  add_track((*both)[0].id, "x.flac");
  add_track((*both)[0].id, "y.flac");
  add_track((*both)[1].id, "z.flac");
  std::uint64_t removed = 0;
  ASSERT_TRUE(sync_local_libraries(db_, UserId::LOCAL, folders({"/m/a"}), &removed).has_value());
  EXPECT_EQ(removed, 2u);

  auto config = server_config();
  // This first account sync gets no counter. It also drops the local folder /m/a, and the z.flac
  // lost with it is no part of the 1 expected below.
  auto synced = sync_server_accounts(db_, config);
  ASSERT_TRUE(synced.has_value());
  add_track((*synced)[1].id, "b.flac");
  config.libraries.erase(config.libraries.begin() + 1);  // "bob-own" goes
  // The counter still holds 2 from the local sync; clearing it makes the next check independent of
  // whether a sync sets or adds.
  removed = 0;
  ASSERT_TRUE(sync_server_accounts(db_, config, &removed).has_value());
  EXPECT_EQ(removed, 1u);
}

// Entries that do not lead to a folder are left out, so the result is matched to the libraries by
// id and not by index. The link and "music/." resolve to the same folder and both stay: equal
// roots are not merged here.
TEST_F(Libraries, ResolverRootsAreCanonicalFolders) {
  tavro_test::write_file(tmp_ / "music" / "a.flac", "a");
  fs::create_directory_symlink(tmp_ / "music", tmp_ / "link");
  const std::vector<ServerLibrary> libs = {
      {1, "linked", tmp_ / "link", std::nullopt, true},
      {2, "missing", tmp_ / "missing", std::nullopt, true},
      {3, "a file", tmp_ / "music" / "a.flac", std::nullopt, true},
      {4, "plain", tmp_ / "music" / ".", std::nullopt, true},
  };
  auto roots = canonical_roots(libs);
  ASSERT_EQ(roots.size(), 2u);
  // The expected path is made canonical too, since the temporary folder may itself be reached
  // through a link.
  const auto music = fs::canonical(tmp_ / "music");
  EXPECT_EQ(roots[0].id, 1);
  EXPECT_EQ(roots[0].root, music);
  EXPECT_EQ(roots[1].id, 4);
  EXPECT_EQ(roots[1].root, music);
}

// The local user is there in a fresh database without being inserted. An unknown name is a
// successful answer that holds no id, not an error.
TEST_F(Libraries, UserIdByName) {
  auto local = user_id(db_, "local");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, UserId::LOCAL);
  auto nobody = user_id(db_, "nobody");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(nobody->has_value());
}

}  // namespace
}  // namespace tavro_core::library
