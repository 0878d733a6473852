/*
 * Runs the row readers on a real SQLite file and checks what they make of the raw columns. Each
 * test starts from a new database with one library, /m/a, and inserts its own rows. The reader
 * tests then prepare a SELECT and pass the statement on, through sql::collect or directly; the
 * last test goes through the playlist functions, which take the database itself.
 */
#include "library/db/rows.h"

#include "library/db/db.h"
#include "library/db/ids.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tavro_core::library {
namespace {

class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db(tmp_ / "library.db");
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(opened->db);
    ASSERT_TRUE(db_.exec("INSERT INTO libraries (id, key, root, owner_id, shared) VALUES (1, '/m/a', '/m/a', 1, 0)")
                    .has_value());
  }
  // Declared before db_, so it is destroyed after it: the database is closed before its folder is
  // removed.
  tavro_test::TempDir tmp_;
  LibraryDb db_;
};

TEST_F(Rows, TrackFileJoinsRootAndClampsSize) {
  ASSERT_TRUE(db_.exec("INSERT INTO tracks (id, library_id, rel_path, mtime_ns, size, added_at, format, playable, "
                       "title, group_artist) VALUES (4, 1, 'x/y.flac', 123, -5, 1, 'flac', 1, 'Y', 'A')")
                  .has_value());
  auto stmt = db_.prepare(
      "SELECT t.id, l.root, t.rel_path, t.mtime_ns, t.size FROM tracks t JOIN libraries l ON l.id = t.library_id");
  auto files = sql::collect<TrackFile>(*stmt, rows::next_track_file);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1u);
  // The root /m/a and the relative x/y.flac are joined with a slash, the stored size of -5 is
  // raised to 0, and the time 123 passes through unchanged.
  EXPECT_EQ((*files)[0], (TrackFile{4, "/m/a/x/y.flac", 123, 0}));
}

TEST_F(Rows, KeptEntriesPassOverRemovedPositions) {
  ASSERT_TRUE(db_.exec("INSERT INTO playlists (id, user_id, name, created_at, changed_at) VALUES (1, 1, 'p', 1, 1);"
                       "INSERT INTO playlist_entries VALUES (1, 0, '/m/a', 'p0'), (1, 1, '/m/a', 'p1'),"
                       " (1, 2, '/m/a', 'p2'), (1, 3, '/m/a', 'p3')")
                  .has_value());
  auto stmt = db_.prepare("SELECT position, library_key, rel_path FROM playlist_entries ORDER BY position");
  // Positions 0 and 2 count as removed, so p0 and p2 are passed over and p1 and p3 remain, in the
  // order the SELECT gives them.
  auto kept = rows::kept_entries(*stmt, {0, 2});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, (std::vector<KeyAndPath>{{"/m/a", "p1"}, {"/m/a", "p3"}}));
}

// The item ids come from kind and names, not from the row id. "Abcd" gives an artist id in the
// first row and an album id in the second, and a NULL sub has to act as nullopt, distinct from the
// album with sub "Blue".
TEST_F(Rows, StarredItemIdsByKind) {
  ASSERT_TRUE(db_.exec("INSERT INTO favorites (id, user_id, kind, name, sub, starred_at) VALUES"
                       " (1, 1, 'artist', 'Abcd', NULL, 1), (2, 1, 'album', 'Abcd', NULL, 1),"
                       " (3, 1, 'album', 'Abcd', 'Blue', 1)")
                  .has_value());
  auto stmt = db_.prepare("SELECT id, kind, name, sub FROM favorites ORDER BY id");
  auto ids_read = sql::collect<StarredItemId>(*stmt, rows::next_starred_item_id);
  ASSERT_TRUE(ids_read.has_value());
  ASSERT_EQ(ids_read->size(), 3u);
  EXPECT_EQ((*ids_read)[0].item_id, ids::artist_id("Abcd"));
  EXPECT_EQ((*ids_read)[1].item_id, ids::album_id("Abcd", std::nullopt));
  EXPECT_EQ((*ids_read)[2].item_id, ids::album_id("Abcd", std::string("Blue")));
}

TEST_F(Rows, PlaylistStatements) {
  auto id = create_remote_playlist(db_, 1, "Road", 1700000000, "home", "pl-9");
  ASSERT_TRUE(id.has_value()) << to_string(id.error());
  // One boolean covers the row: the two times are compared with each other, not with 1700000000,
  // and a NULL in any of the columns would keep the result from being true.
  auto check = db_.prepare("SELECT created_at = changed_at AND server = 'home' AND remote_id = 'pl-9' FROM playlists");
  ASSERT_TRUE(check->step().value());
  EXPECT_EQ(check->boolean(0), true);
  EXPECT_EQ(playlist_name(db_, *id), "Road");
  // No row has this id. A name that is not found comes back as an error and not as an empty
  // string.
  auto missing = playlist_name(db_, *id + 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, DbErrorKind::Sqlite);
}

}  // namespace
}  // namespace tavro_core::library
