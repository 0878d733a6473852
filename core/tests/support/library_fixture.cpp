#include "support/library_fixture.h"

namespace tavro_test {

void LibraryTest::SetUp() {
  auto opened = tavro_core::library::open_db(tmp_ / "library.db");
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  db_ = std::move(opened->db);
}

TrackRow LibraryTest::row(std::int64_t library, std::string rel, std::string title, std::string group,
                          std::optional<std::string> album) {
  TrackRow r;
  r.library_id = library;
  r.rel_path = std::move(rel);
  r.title = std::move(title);
  r.artist = group;
  r.group_artist = std::move(group);
  r.album = std::move(album);
  return r;
}

std::int64_t LibraryTest::scalar(const std::string& sql) {
  auto stmt = db_.prepare_uncached(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  if (!stmt) return 0;
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  if (!row || !*row) return 0;
  auto value = stmt->i64(0);
  EXPECT_TRUE(value.has_value()) << sql;
  return value.value_or(0);
}

void LibraryTest::scope_to(std::int64_t library_id) {
  exec_ok(db_, "INSERT INTO temp.lib_scope VALUES (" + std::to_string(library_id) + ")");
}

void LibraryTest::add_copies(std::int64_t library, const std::filesystem::path& folder,
                             const std::filesystem::path& file, int count) {
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
  for (int i = 0; i < count; ++i) {
    const std::string name = "song" + std::to_string(i) + ".flac";
    std::filesystem::copy_file(file, folder / name);
    auto r = row(library, name, name, "Artist");
    r.size = size;
    insert_track(db_, r);
  }
}

}  // namespace tavro_test
