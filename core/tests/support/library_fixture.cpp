/*
 * Gives each test its own open database and fills it through insert_track and exec_ok. SetUp must
 * succeed before the other helpers touch db_. Rows start in row(), which sets the columns the
 * tests care about and leaves the rest at the TrackRow defaults, and the callers then adjust
 * single fields before inserting.
 */
#include "support/library_fixture.h"

namespace tavro_test {

void LibraryTest::SetUp() {
  auto opened = tavro_core::library::open_db(tmp_ / "library.db");
  // A fatal failure returns from SetUp here, so opened is not dereferenced without a value.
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
  // EXPECT records a failure but goes on, so each stage also needs its own return before the
  // result is used.
  EXPECT_TRUE(stmt.has_value()) << sql;
  if (!stmt) return 0;
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  if (!row || !*row) return 0;
  auto value = stmt->i64(0);
  EXPECT_TRUE(value.has_value()) << sql;
  return value.value_or(0);
}

void LibraryTest::insert_word_tracks(std::int64_t library, int count, std::uint32_t seed,
                                     const std::function<void(TrackRow&, Draws&)>& more) {
  const char* syllables[] = {"ga", "go", "gra", "ét", "É", "e", "ka", "ké", "lo", "ß", "stra", "ø", "Ær", "mu"};
  const char* artists[] = {"ÉTÉ", "Été", "Grø Band", "Straße", "Kalo", "The Gazers", "Ærø"};
  Draws draws(seed);
  const auto word = [&] {
    std::string w;
    // One to three syllables; n is drawn once, before the loop, so the length stays fixed.
    for (std::uint32_t i = 0, n = 1 + draws.next(3); i < n; ++i) w += syllables[draws.next(std::size(syllables))];
    return w;
  };
  for (int i = 0; i < count; ++i) {
    std::string title = word();
    // Up to three more words, so a title has one to four.
    for (std::uint32_t k = 0, n = draws.next(4); k < n; ++k) title += " " + word();
    auto r = row(library, "f" + std::to_string(i) + ".flac", title, artists[draws.next(std::size(artists))],
                 draws.next(4) == 0 ? std::nullopt : std::optional<std::string>(word() + " " + word()));
    if (draws.next(5) == 0) r.album_artist = artists[draws.next(std::size(artists))];
    // Runs after the row's own draws and before the insert, so its changes are stored; any number
    // it draws shifts the words of the rows that follow.
    if (more) more(r, draws);
    insert_track(db_, r);
  }
}

void LibraryTest::scope_to(std::int64_t library_id) {
  exec_ok(db_, "INSERT INTO temp.lib_scope VALUES (" + std::to_string(library_id) + ")");
}

void LibraryTest::add_copies(std::int64_t library, const std::filesystem::path& folder,
                             const std::filesystem::path& file, int count) {
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
  for (int i = 0; i < count; ++i) {
    const std::string name = "song" + std::to_string(i) + ".flac";
    // copy_file throws when the target exists, so a folder can take only one such set of names.
    std::filesystem::copy_file(file, folder / name);
    auto r = row(library, name, name, "Artist");
    r.size = size;
    insert_track(db_, r);
  }
}

}  // namespace tavro_test
