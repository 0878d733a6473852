/*
 * Checks how a track gets the artist it is filed under, and how that depends on the rest of its
 * folder. The first tests feed plain values to the grouping and path rules. The later ones use a
 * fixture with a database and a library root: one reads back the rows of a folder, the others
 * index single files and look at the rows left behind. Indexing one file can change the rows of
 * its neighbours, so those tests depend on the order of their calls.
 */
#include "library/scan/scan.h"

#include "library/db/libraries.h"
#include "scan_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tavro_core::library::scan {
namespace {

namespace fs = std::filesystem;

FolderTrack row(std::optional<std::string> artist, std::optional<std::string> album,
                std::optional<std::string> album_artist = std::nullopt) {
  // The last field holds a text that no case wants, so an answer that merely passed it through
  // would fail.
  return FolderTrack{0, std::move(artist), std::move(album), std::move(album_artist), "provisional"};
}

TEST(GroupArtist, Rules) {
  struct Case {
    std::string name;
    FolderTrack row;
    std::vector<FolderTrack> others;  // the rest of the folder
    std::string want;
  };
  // Two different artists on exactly the same album make it "Various Artists", counting only rows
  // that have an artist and no album artist. "Hits" and "hits" are two albums, so that row stays
  // with A.
  const Case cases[] = {
      {"album artist wins", row("A", "Hits", "X"), {row("B", "Hits")}, "X"},
      {"two artists share an album", row("A", "Hits"), {row("B", "Hits")}, "Various Artists"},
      {"the same artist twice", row("A", "Hits"), {row("A", "Hits")}, "A"},
      {"album titles compared exactly", row("A", "Hits"), {row("B", "hits")}, "A"},
      {"a row with an album artist does not count", row("B", "Hits"), {row("A", "Hits", "X")}, "B"},
      {"a row without an artist does not count", row("A", "Hits"), {row(std::nullopt, "Hits")}, "A"},
      {"without an album the artist", row("A", std::nullopt), {row("B", std::nullopt)}, "A"},
      {"nothing known", row(std::nullopt, std::nullopt), {}, "Unknown artist"},
      {"no artist on a compilation still files it", row(std::nullopt, "Hits"), {row("A", "Hits"), row("B", "Hits")},
       "Various Artists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FolderTrack> folder = c.others;
    // The folder passed in includes the row itself; with no others it holds that single row.
    folder.push_back(c.row);
    EXPECT_EQ(group_artist_for(c.row, folder), c.want);
  }
}

TEST(RelativeFolders, UnderAndFolderOf) {
  struct Case {
    std::string path;
    std::string folder;
    bool under;
  };
  // A folder matches whole path parts: "ab/c.mp3" begins with the letter a but is not in "a". A
  // path equal to the folder is not under it either.
  const Case cases[] = {
      {"a/b.mp3", "", true},     {"a/b.mp3", "a", true},   {"a/b/c.mp3", "a", true},
      {"ab/c.mp3", "a", false},  {"a", "a", false},        {"b/a/c.mp3", "a", false},
      {"a/b/c.mp3", "a/b", true}, {"a/bc/d.mp3", "a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.folder);
    EXPECT_EQ(is_under(c.path, c.folder), c.under);
  }
  EXPECT_EQ(folder_of("x.mp3"), "");
  EXPECT_EQ(folder_of("a/x.mp3"), "a");
  EXPECT_EQ(folder_of("a/b/x.mp3"), "a/b");
}

class FolderRows : public tavro_test::ScanTest {};

// In byte order '.', '/' and '0' are neighbours (0x2E, 0x2F, 0x30), so A.b/x.mp3 sorts just before
// the paths starting with A/ and A0/x.mp3 just after.
TEST_F(FolderRows, OnlyTheFilesDirectlyInside) {
  // Neighbours whose names sort next to the folder's range must stay out.
  for (const std::string rel : {"x.mp3", "A/x.mp3", "A/y.mp3", "A/Sub/z.mp3", "A0/x.mp3", "A.b/x.mp3", "AB/x.mp3",
                                "Ä/x.mp3", "Ä/Ö/x.mp3"}) {
    tavro_test::insert_track(db_, row(lib_, rel, rel, rel));  // artist = path
  }
  // The same path in a second library: a query that ignored the library would return "elsewhere"
  // for folder A.
  const std::int64_t other = add_library("other");
  tavro_test::insert_track(db_, row(other, "A/x.mp3", "elsewhere", "elsewhere"));

  struct Case {
    std::string folder;
    std::vector<std::string> want;  // artists, which are the paths here
  };
  const Case cases[] = {
      {"", {"x.mp3"}}, {"A", {"A/x.mp3", "A/y.mp3"}}, {"A/Sub", {"A/Sub/z.mp3"}}, {"Ä", {"Ä/x.mp3"}}, {"B", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto rows = folder_tracks(db_, lib_, c.folder);
    ASSERT_TRUE(rows.has_value()) << to_string(rows.error());
    std::vector<std::string> got;
    for (const auto& r : *rows) got.push_back(*r.artist);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

class IndexFile : public tavro_test::ScanTest {
 protected:
  Library library() const { return Library{lib_, root_, UserId::LOCAL, false}; }
};

TEST_F(IndexFile, IndexesOneFileAndSettlesItsFolder) {
  place("a_hits", "Hits/a.flac");
  // The result is nested: the outer value is missing on an error, the inner one when there was
  // nothing to index.
  auto first = index_file(db_, library(), "Hits/a.flac");
  ASSERT_TRUE(first.has_value()) << to_string(first.error());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(track("Hits/a.flac").group_artist, "A");

  place("b_hits", "Hits/b.flac");
  auto second = index_file(db_, library(), "Hits/b.flac");
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_NE(**second, **first);
  // Only b.flac was indexed here, yet the row of a.flac must change from "A" too, as the album now
  // has two artists.
  EXPECT_EQ(track("Hits/a.flac").group_artist, "Various Artists");
  EXPECT_EQ(track("Hits/b.flac").group_artist, "Various Artists");

  // Again: the same row.
  auto again = index_file(db_, library(), "Hits/a.flac");
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, **first);
  EXPECT_EQ(tracks().size(), 2u);
}

TEST_F(IndexFile, NothingToIndex) {
  place("one", "Album/Folder.flac/inner.flac");
  tavro_test::write_file(at("notes.txt"), "x");
  // Opening a FIFO to read normally blocks until a writer comes, so its type has to be checked
  // before it is opened.
  ASSERT_EQ(::mkfifo(at("pipe.flac").c_str(), 0600), 0);
  for (const std::string rel : {"missing.flac", "Album/Folder.flac", "notes.txt", "pipe.flac"}) {
    SCOPED_TRACE(rel);
    auto id = index_file(db_, library(), rel);
    ASSERT_TRUE(id.has_value()) << to_string(id.error());
    EXPECT_FALSE(id->has_value());
  }
  EXPECT_TRUE(tracks().empty());
}

}  // namespace
}  // namespace tavro_core::library::scan
