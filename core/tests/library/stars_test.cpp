/*
 * Checks that starring a file on disk resolves its path to a library and a track the user may see,
 * and returns a filled favorite without storing it. Rows are inserted straight into the database,
 * then one lookup is compared field by field and others must come back empty.
 */
#include "library/users/stars.h"

#include "support/library_fixture.h"

#include <gtest/gtest.h>

namespace tavro_core::library {
namespace {

using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;

class StarTrackFile : public tavro_test::LibraryTest {};

TEST_F(StarTrackFile, FindsTheTrackThroughTheLibrariesInScope) {
  exec_ok(db_, "INSERT INTO users (id, name, role) VALUES (2, 'ann', 'user')");
  // The folders /m and /m/inner overlap, so the path of x.flac lies under two libraries while only
  // the inner one has a track row for it.
  const auto outer = insert_library(db_, "/m", 1);
  const auto inner = insert_library(db_, "/m/inner", 1);
  const auto anns = insert_library(db_, "/ann", 2);
  auto r = row(inner, "x.flac", "X", "Band");
  r.duration_ms = 1234;
  r.size = 77;
  insert_track(db_, r);
  insert_track(db_, row(anns, "y.flac", "Y", "Band"));

  // Taken before the call, this gives starred_at a lower bound without a fixed clock.
  const auto before = now_secs();
  auto star = db_.star_track_file(UserId::LOCAL, "/m/inner/x.flac").value();
  ASSERT_TRUE(star.has_value());
  // The outer folder holds the file too but has no track for it.
  EXPECT_EQ(star->kind, FavoriteKind::Track);
  EXPECT_EQ(star->name, "/m/inner");
  EXPECT_EQ(star->sub, "x.flac");
  EXPECT_EQ(star->size, 77);
  EXPECT_EQ(star->title, "X");
  EXPECT_EQ(star->artist, "Band");
  EXPECT_EQ(star->duration_ms, 1234);
  EXPECT_EQ(star->server, std::nullopt);
  EXPECT_GE(star->starred_at, before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites"), 0);  // looked up, not stored

  // A track in another user's library and a file with no track both give an empty optional, not an
  // error.
  EXPECT_EQ(db_.star_track_file(UserId::LOCAL, "/ann/y.flac").value(), std::nullopt);
  EXPECT_EQ(db_.star_track_file(UserId::LOCAL, "/m/inner/none.flac").value(), std::nullopt);
  // With only the outer library in the scope table, the path that was found above no longer
  // resolves.
  exec_ok(db_, "INSERT INTO temp.lib_scope VALUES (" + std::to_string(outer) + ")");
  EXPECT_EQ(db_.star_track_file(UserId::LOCAL, "/m/inner/x.flac").value(), std::nullopt);
  EXPECT_EQ(favorite_word(FavoriteKind::Track), "track");
}

}  // namespace
}  // namespace tavro_core::library
