/*
 * Checks the favorites backup from both ends: stars written from the database into favorites.toml
 * and favorites.m3u8, and read back from the toml file into the favorites table. The fixture keeps
 * a music folder and a backup folder side by side under one temporary directory, because writing
 * inside a music folder is refused. Rows go in through raw SQL where exact times matter and
 * through set_starred where the real keys matter, and whole files are then compared byte for byte.
 * A restore reads the file only while the user has no stars, so the round trip empties the table
 * first.
 */
#include "library/users/favorites.h"

#include "library/users/stars.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace tavro_core::favorites {
namespace {

namespace fs = std::filesystem;
using library::UserId;
using tavro_test::exec_ok;
using tavro_test::insert_library;
using tavro_test::insert_track;
using tavro_test::read_file;
using tavro_test::write_file;

const std::string kHeader(kBackupHeader);

class Backup : public tavro_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    music_ = tmp_ / "music";
    fs::create_directories(music_);
    lib_ = insert_library(db_, music_.string(), 1);
    // Only named here, not created: tests write into it straight away, so write_backup has to make
    // the folder itself.
    folder_ = tmp_ / "data";
  }

  void add_track(const std::string& rel, const std::string& title, std::optional<std::string> artist,
                 std::optional<std::int64_t> duration_ms) {
    // row() takes a plain artist text, so a filler goes in first and the optional then replaces
    // it. That way a track without an artist is stored with none instead of with the filler.
    auto r = row(lib_, rel, title, artist.value_or("Unknown artist"));
    r.artist = std::move(artist);
    r.duration_ms = duration_ms;
    insert_track(db_, r);
  }

  // ASSERT_TRUE leaves only this helper. After a failed write the calling test goes on and also
  // fails on the files it compares.
  void write_ok() {
    auto written = write_backup(folder_, db_, UserId::LOCAL);
    ASSERT_TRUE(written.has_value()) << to_string(written.error());
  }

  // A failed restore is reported here and returns 999, a count that no test expects, so the
  // caller's comparison fails as well. The error text is read only on failure, because the
  // streamed part of the macro does not run otherwise.
  std::uint64_t restored() {
    auto count = restore_backup(folder_, db_, UserId::LOCAL);
    EXPECT_TRUE(count.has_value()) << to_string(count.error());
    return count.value_or(999);
  }

  fs::path music_;
  fs::path folder_;
  std::int64_t lib_ = 0;
};

TEST_F(Backup, NoStarsAtAll) {
  // A kind without stars is still written, as an empty inline list, so all three keys are present.
  write_ok();
  EXPECT_EQ(read_file(folder_ / "favorites.toml"), kHeader + "\nartist = []\nalbum = []\ntrack = []\n");
  // The comparison above follows any change of the header constant. This length, 156 bytes of
  // header plus one newline, is what notices such a change.
  EXPECT_EQ(kHeader.size() + 1, 157u);
  EXPECT_EQ(read_file(folder_ / "favorites.m3u8"), "#EXTM3U\n");
}

TEST_F(Backup, ExactLayoutOfEveryKind) {
  add_track("a/one.flac", "One", std::string("Band"), 61500);
  add_track("b/two.flac", "Two", std::nullopt, std::nullopt);
  const std::string m = music_.string();
  // The rows are out of time order on purpose: within each kind the newest star must come first,
  // so Band at 41 precedes Far at 40 although it was inserted later. The second album holds a
  // double quote and a backslash, which are written unescaped in single quotes. The last track has
  // no sub and still gets a path key, an empty one.
  exec_ok(db_,
          "INSERT INTO favorites (user_id, kind, name, sub, starred_at, size, title, artist, duration_ms, server) "
          "VALUES (1, 'artist', 'Far', NULL, 40, NULL, NULL, NULL, NULL, 'home'),"
          "(1, 'artist', 'Band', NULL, 41, NULL, NULL, NULL, NULL, NULL),"
          "(1, 'album', 'Band', NULL, 30, NULL, NULL, NULL, NULL, NULL),"
          "(1, 'album', 'Q\"uote', 'C:\\Disc', 31, NULL, NULL, NULL, NULL, 'home'),"
          "(1, 'track', '" + m + "', 'a/one.flac', 20, 100, 'One', 'Band', 61500, NULL),"
          "(1, 'track', '" + m + "', 'b/two.flac', 21, 100, 'Two', NULL, NULL, NULL),"
          "(1, 'track', '/gone', NULL, 10, NULL, NULL, NULL, NULL, NULL)");
  write_ok();
  EXPECT_EQ(read_file(folder_ / "favorites.toml"),
            kHeader + "\n"
                      "[[artist]]\nname = \"Band\"\nstarred = 41\n"
                      "\n[[artist]]\nname = \"Far\"\nstarred = 40\nserver = \"home\"\n"
                      "\n[[album]]\nartist = 'Q\"uote'\ntitle = 'C:\\Disc'\nstarred = 31\nserver = \"home\"\n"
                      "\n[[album]]\nartist = \"Band\"\nstarred = 30\n"
                      "\n[[track]]\nlibrary = \"" + m + "\"\npath = \"b/two.flac\"\nstarred = 21\nsize = 100\n"
                      "title = \"Two\"\n"
                      "\n[[track]]\nlibrary = \"" + m + "\"\npath = \"a/one.flac\"\nstarred = 20\nsize = 100\n"
                      "title = \"One\"\nartist = \"Band\"\nduration_ms = 61500\n"
                      "\n[[track]]\nlibrary = \"/gone\"\npath = \"\"\nstarred = 10\n");
  // The star whose file is not in the index is left out of the playlist.
  EXPECT_EQ(read_file(folder_ / "favorites.m3u8"),
            "#EXTM3U\n#EXTINF:-1,Two\n" + m + "/b/two.flac\n#EXTINF:61,Band - One\n" + m + "/a/one.flac\n");
}

// In TOML a plain key after a [[track]] header would belong to that track, so the empty artist and
// album lists must come before the first table.
TEST_F(Backup, OnlyTracksPutTheEmptyListsFirst) {
  add_track("one.flac", "One", std::string("Band"), 1000);
  exec_ok(db_, "INSERT INTO favorites (user_id, kind, name, sub, starred_at) VALUES (1, 'track', '/x', 'y.flac', 5)");
  write_ok();
  EXPECT_EQ(read_file(folder_ / "favorites.toml"),
            kHeader + "\nartist = []\nalbum = []\n\n[[track]]\nlibrary = \"/x\"\npath = \"y.flac\"\nstarred = 5\n");
}

TEST_F(Backup, FoldersInsideAMusicFolderAreRefused) {
  // The folder itself, a subfolder that does not exist yet and a spelling with a "." step are all
  // refused, and the message names the music folder as the library holds it, not as the caller
  // spelled it.
  for (const fs::path& inside : {music_, music_ / "sub" / "deeper", tmp_ / "." / "music"}) {
    SCOPED_TRACE(inside.string());
    auto refused = write_backup(inside, db_, UserId::LOCAL);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(to_string(refused.error()),
              "refusing to write the favorites backup inside the music folder " + music_.string());
  }
  // A link into the music folder is seen through.
  fs::create_symlink(music_, tmp_ / "link");
  EXPECT_FALSE(write_backup(tmp_ / "link", db_, UserId::LOCAL).has_value());
  EXPECT_FALSE(fs::exists(music_ / "favorites.toml"));
  // music2 begins with the same letters as music but is its sibling, so the check has to compare
  // whole path components and not text prefixes.
  EXPECT_TRUE(write_backup(tmp_ / "music2", db_, UserId::LOCAL).has_value());
}

TEST_F(Backup, FolderOfTheDatabase) {
  // A bare file name has an empty parent path, which is turned into "." to stay usable as a
  // folder.
  EXPECT_EQ(backup_folder_for("library.db"), fs::path("."));
  EXPECT_EQ(backup_folder_for("/d/library.db"), fs::path("/d"));
  EXPECT_EQ(backup_folder_for("rel/x.db"), fs::path("rel"));
}

TEST_F(Backup, RoundTripThroughARebuiltIndex) {
  add_track("a/one.flac", "One", std::string("Band"), 61500);
  // A track star needs an indexed file, which is why add_track comes first. The album and artist
  // below need no index row.
  ASSERT_EQ(db_.set_starred(UserId::LOCAL, library::StarredItem::track(music_ / "a/one.flac"), true), true);
  ASSERT_EQ(db_.set_starred(UserId::LOCAL, library::StarredItem::album(std::string("home"), "B", std::nullopt), true),
            true);
  // The tab checks that a control character in a name survives being written and parsed again.
  ASSERT_EQ(db_.set_starred(UserId::LOCAL, library::StarredItem::artist(std::nullopt, "Band\ttab"), true), true);
  auto before = db_.favorites_of_user(UserId::LOCAL);
  ASSERT_TRUE(before.has_value());
  write_ok();

  exec_ok(db_, "DELETE FROM favorites");
  EXPECT_EQ(restored(), 3u);
  auto after = db_.favorites_of_user(UserId::LOCAL);
  ASSERT_TRUE(after.has_value());
  // All three were starred in the same second: only the row order differs.
  const auto by_kind = [](const library::Favorite& a, const library::Favorite& b) { return a.kind < b.kind; };
  // There is one star of each kind, so the kind alone settles the order.
  std::sort(before->begin(), before->end(), by_kind);
  std::sort(after->begin(), after->end(), by_kind);
  EXPECT_EQ(*after, *before);
  // With a star in place nothing is read, whatever the file holds.
  write_file(folder_ / "favorites.toml", "not toml at all [[[");
  EXPECT_EQ(restored(), 0u);
  // A damaged file that had been read would have been moved aside, so finding it in place shows
  // that it was not opened for parsing.
  EXPECT_TRUE(fs::exists(folder_ / "favorites.toml"));
}

TEST_F(Backup, RestoreReadsWhatItCanAndIgnoresExtras) {
  EXPECT_EQ(restored(), 0u);  // no file: nothing, no error
  // An inline list counts the same as [[artist]] tables, and the unknown keys colour and mood are
  // passed over. Both tracks have the same library and path, so the first one's time, 2, is kept
  // over the later 9.
  write_file(folder_ / "favorites.toml",
             "version = 3\n"
             "artist = [{ name = \"Inline\", starred = 1, colour = \"red\" }]\n"
             "[[track]]\nlibrary = \"/m\"\npath = \"a.flac\"\nstarred = 2\nsize = 3\nmood = 1\n"
             "[[track]]\nlibrary = \"/m\"\npath = \"a.flac\"\nstarred = 9\n");
  EXPECT_EQ(restored(), 2u);  // the second track repeats the first
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites WHERE kind = 'artist' AND name = 'Inline'"), 1);
  EXPECT_EQ(scalar("SELECT starred_at FROM favorites WHERE kind = 'track'"), 2);
}

TEST_F(Backup, DamagedFilesAreMovedAsideAndNameTheKey) {
  struct Case {
    std::string name;
    std::string text;
    std::string reason_part;
  };
  // The large number is one more than a signed 64-bit integer can hold, and [album] makes a single
  // table where a list of tables is needed.
  const std::vector<Case> cases{
      {"missing star time", "[[track]]\nlibrary = \"/m\"\npath = \"a.flac\"\n", "missing field `starred`"},
      {"quoted star time", "[[artist]]\nname = \"A\"\nstarred = \"5\"\n", "`artist.starred`"},
      {"syntax", "[[artist]\nname = 1\n", ""},
      {"too large", "[[artist]]\nname = \"A\"\nstarred = 9223372036854775808\n", ""},
      {"not a list", "[album]\nartist = \"A\"\nstarred = 1\n", "`album`"},
  };
  std::size_t moved = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid artist precedes the damage in each file. The row count of 0 below shows that a
    // restore takes all of a file or nothing.
    write_file(folder_ / "favorites.toml", "[[artist]]\nname = \"Kept out\"\nstarred = 1\n" + c.text);
    // Each damaged file gets a set-aside name of its own.
    const std::string aside = moved == 0 ? ".bad" : ".bad." + std::to_string(moved);
    ++moved;
    auto failed = restore_backup(folder_, db_, UserId::LOCAL);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, BackupErrorKind::Damaged);
    const std::string text = to_string(failed.error());
    const std::string path = (folder_ / "favorites.toml").string();
    EXPECT_TRUE(text.starts_with("favorites backup " + path + " is damaged (")) << text;
    EXPECT_TRUE(text.ends_with("); it was moved to " + path + aside)) << text;
    EXPECT_NE(text.find(c.reason_part), std::string::npos) << text;
    // The parser's position text must not reach the message.
    EXPECT_EQ(text.find("at line"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(path + aside));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites"), 0);
  }
  EXPECT_EQ(restored(), 0u);  // the file is gone; the set-aside one is not read
}

TEST_F(Backup, UnreadableTextStaysInPlace) {
  // The byte E9 on its own is not valid UTF-8. Such a file fails before it is parsed and, unlike
  // damaged TOML, is neither renamed nor reported as damaged.
  write_file(folder_ / "favorites.toml", "[[artist]]\nname = \"Caf\xE9\"\nstarred = 1\n");
  auto failed = restore_backup(folder_, db_, UserId::LOCAL);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(to_string(failed.error()),
            "favorites backup " + (folder_ / "favorites.toml").string() + ": stream did not contain valid UTF-8");
  EXPECT_TRUE(fs::exists(folder_ / "favorites.toml"));
}

// Two threads with their own connections, as the window and the library
// worker: every file left behind is whole.
TEST_F(Backup, WritersDoNotOverlap) {
  exec_ok(db_, "INSERT INTO favorites (user_id, kind, name, starred_at) VALUES (1, 'artist', 'A', 1)");
  const auto writer = [this] {
    // Each thread opens its own connection to the fixture's database file, while both write to the
    // same backup folder.
    auto opened = library::open_db(tmp_ / "library.db");
    ASSERT_TRUE(opened.has_value());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_backup(folder_, opened->db, UserId::LOCAL).has_value());
  };
  std::thread a(writer);
  std::thread b(writer);
  a.join();
  b.join();
  // All forty writes have the same content, so whichever came last, the file must match exactly.
  EXPECT_EQ(read_file(folder_ / "favorites.toml"), kHeader + "\nalbum = []\ntrack = []\n\n[[artist]]\nname = \"A\"\nstarred = 1\n");
  for (const auto& entry : fs::directory_iterator(folder_)) {
    // A .tmp file left here would mean a write that was neither completed nor cleaned up.
    EXPECT_FALSE(entry.path().native().ends_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace tavro_core::favorites
