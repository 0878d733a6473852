/*
 * Writes test rows straight into the tracks and libraries tables and reports failures through
 * gtest. Both inserts prepare a statement, bind the fields, run it and then read the connection's
 * last rowid, which is why nothing else may insert on that connection in between.
 */
#include "support/library_rows.h"

#include <gtest/gtest.h>

namespace tavro_test {

std::int64_t insert_track(tavro_core::library::LibraryDb& db, const TrackRow& r) {
  // Columns, placeholders and the bind_all arguments match by position: a new column needs its
  // place in all three.
  auto stmt = db.prepare(
      "INSERT INTO tracks (library_id, rel_path, mtime_ns, size, added_at, format, playable, title, artist, album, "
      "album_artist, group_artist, artist_sort, album_artist_sort, track_no, disc_no, year, genre, duration_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
  EXPECT_TRUE(stmt.has_value());
  auto b = stmt->bind_all(r.library_id, r.rel_path, r.mtime_ns, r.size, r.added_at, r.format,
                          static_cast<std::int64_t>(r.playable), r.title, r.artist, r.album, r.album_artist,
                          r.group_artist, r.artist_sort, r.album_artist_sort, r.track_no, r.disc_no, r.year, r.genre,
                          r.duration_ms);
  EXPECT_TRUE(b.has_value());
  auto s = stmt->run();
  EXPECT_TRUE(s.has_value()) << (s ? "" : to_string(s.error()));
  return db.last_insert_rowid();
}

std::int64_t insert_library(tavro_core::library::LibraryDb& db, const std::string& root,
                            std::optional<std::int64_t> owner, std::optional<std::string> server) {
  // ?1 is used twice, so key and root get the same text.
  auto stmt = db.prepare("INSERT INTO libraries (key, root, owner_id, shared, server) VALUES (?1, ?1, ?2, ?3, ?4)");
  EXPECT_TRUE(stmt.has_value());
  // shared is derived from the owner: 1 without one, 0 with one.
  EXPECT_TRUE(stmt->bind_all(root, owner, static_cast<std::int64_t>(!owner.has_value()), server).has_value());
  auto s = stmt->run();
  EXPECT_TRUE(s.has_value()) << (s ? "" : to_string(s.error()));
  return db.last_insert_rowid();
}

void exec_ok(tavro_core::library::LibraryDb& db, const std::string& sql) {
  auto s = db.exec(sql);
  // ASSERT returns from this function only; the calling test goes on unless it checks for itself.
  ASSERT_TRUE(s.has_value()) << to_string(s.error());
}

}  // namespace tavro_test
