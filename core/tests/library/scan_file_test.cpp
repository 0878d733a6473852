/*
 * Checks how a file on disk becomes a track row. is_audio_file judges by extension, file_entry
 * takes size and modification time from the disk, and read_file joins that entry with the tags
 * and, where these give nothing, with names from the relative path. The fixture encodes a few
 * files once with sox and ffmpeg in a shared folder, and the tests copy them under the names and
 * folders they need.
 */
#include "library/scan/scan_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace tavro_core::library::scan {
namespace {

using tavro_test::TempDir;
namespace fs = std::filesystem;

class TrackRows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const std::string d = dir_->path().string() + "/";
    // The tone lasts 0.2 seconds, which is where the duration of 200 ms in the expected rows comes
    // from.
    run_or_throw("sox -n -b 16 -r 44100 -c 2 " + d + "tone.wav synth 0.2 sine 440");
    // One ffmpeg run for every fixture: starting it costs more than encoding.
    run_or_throw("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + d + "tone.wav" +
                 " -metadata title=Tagged -metadata artist='Tag Artist' -metadata album='Tag Album'"
                 " -metadata album_artist='Tag AA' -metadata track=5 -metadata disc=2 -metadata date=2004"
                 " -metadata genre=Pop -metadata ARTISTSORT='Artist, Tag' -metadata ALBUMARTISTSORT='AA, Tag' " +
                 d + "tagged.flac -metadata artist=Solo -metadata album=Hits " + d + "artist_only.flac" +
                 " -metadata title='   ' " + d + "blank_title.flac -map_metadata -1 " + d + "plain.wav" +
                 " -c:a aac -write_id3v2 1 -metadata title=AAC " + d + "tagged.aac");
  }
  // Removes the folder as soon as the suite ends, and not only when the program's statics are
  // destroyed.
  static void TearDownTestSuite() { dir_.reset(); }

  // Throws on a failed command, so that a missing tool shows up here and not later as missing
  // fixture files.
  static void run_or_throw(const std::string& command) {
    if (tavro_test::run(command) != 0) throw std::runtime_error("fixture command failed: " + command);
  }
  static fs::path at(std::string_view name) { return dir_->path() / name; }

 private:
  // Shared by all tests of the suite, so each writes below a subfolder of its own: library,
  // library2, library3 or entry.
  static inline std::unique_ptr<TempDir> dir_;
};

// The cases fill this by position, so the order of the fields matters. The defaults fit a file
// whose tags cannot be read: tags_ok false, playable true, no duration. Such cases can stop after
// the format.
struct Want {
  std::string title;
  std::optional<std::uint32_t> track_no;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::string group_artist;
  std::string format;
  bool tags_ok = false;
  bool playable = true;
  std::optional<std::int64_t> duration_ms = std::nullopt;
};

void expect_row(const ScannedTrack& row, const Want& want) {
  EXPECT_EQ(row.title, want.title);
  EXPECT_EQ(row.track_no, want.track_no);
  EXPECT_EQ(row.artist, want.artist);
  EXPECT_EQ(row.album, want.album);
  EXPECT_EQ(row.group_artist, want.group_artist);
  EXPECT_EQ(row.format, want.format);
  EXPECT_EQ(row.tags_ok, want.tags_ok);
  EXPECT_EQ(row.playable, want.playable);
  EXPECT_EQ(row.duration_ms, want.duration_ms);
}

// Each field falls back on its own. blank_title.flac has readable tags but a title of spaces, so
// title and number come from "04 Blank"; artist_only.flac takes Solo from its tag and "x" from the
// file name. The innermost folder stands in for the album, and the topmost for the artist when
// there is more than one: A/B/C/12_Intro.ogg gives A and C.
TEST_F(TrackRows, NamesFromFileAndFolders) {
  // Files whose tags cannot be read, or that have none to give.
  const std::string junk = "not audio";
  struct Case {
    std::string rel_path;
    std::string source;  // a fixture's name, or empty for junk bytes
    Want want;
  };
  const std::string unknown = "Unknown artist";
  // A leading number becomes the track number only when a separator follows and a title is left.
  // "01-02 Song" gives 1 and "02 Song", and "007 .. _x" gives 7 and "x". "07Song" has no
  // separator, "1234 Song" has four digits and "07 - " would leave no title, so these three keep
  // their whole name and get no number.
  const Case cases[] = {
      {"Artist/Album/03 Song.flac", "", {"Song", 3, "Artist", "Album", "Artist", "flac"}},
      {"Album/03 Song.flac", "", {"Song", 3, std::nullopt, "Album", unknown, "flac"}},
      {"Song.mp3", "", {"Song", std::nullopt, std::nullopt, std::nullopt, unknown, "mp3"}},
      {"A/B/C/12_Intro.ogg", "", {"Intro", 12, "A", "C", "A", "ogg"}},
      {"01-02 Song.mp3", "", {"02 Song", 1, std::nullopt, std::nullopt, unknown, "mp3"}},
      {"07Song.mp3", "", {"07Song", std::nullopt, std::nullopt, std::nullopt, unknown, "mp3"}},
      {"1234 Song.mp3", "", {"1234 Song", std::nullopt, std::nullopt, std::nullopt, unknown, "mp3"}},
      {"07 - .mp3", "", {"07 - ", std::nullopt, std::nullopt, std::nullopt, unknown, "mp3"}},
      {"007 .. _x.m4a", "", {"x", 7, std::nullopt, std::nullopt, unknown, "m4a"}},
      {" Spaced /Album/x.opus", "", {"x", std::nullopt, "Spaced", "Album", "Spaced", "opus"}},
      {"Track.MP3", "", {"Track", std::nullopt, std::nullopt, std::nullopt, unknown, "mp3"}},
      {"a.b.c.flac", "", {"a.b.c", std::nullopt, std::nullopt, std::nullopt, unknown, "flac"}},
      {"noext", "", {"noext", std::nullopt, std::nullopt, std::nullopt, unknown, ""}},
      {"Artist/Album/tagged.wma", "tagged.flac",  // tags of WMA files are never read
       {"tagged", std::nullopt, "Artist", "Album", "Artist", "wma", false, false}},
      {"plain.wav", "plain.wav", {"plain", std::nullopt, std::nullopt, std::nullopt, unknown, "wav", true, true, 200}},
      {"Album/04 Blank.flac", "blank_title.flac", {"Blank", 4, std::nullopt, "Album", unknown, "flac", true, true, 200}},
      {"Hits/01 x.flac", "artist_only.flac", {"x", 1, "Solo", "Hits", "Solo", "flac", true, true, 200}},
      {"Any/aac.aac", "tagged.aac",  // no measurable length
       {"AAC", std::nullopt, std::nullopt, "Any", unknown, "aac", true, true, std::nullopt}},
  };
  const fs::path root = at("library");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel_path);
    const fs::path path = root / c.rel_path;
    // The .wma case holds the bytes of tagged.flac and not junk: if its tags were read, the title
    // would be "Tagged" and not "tagged", so the case would fail.
    tavro_test::write_file(path, c.source.empty() ? junk : tavro_test::read_file(at(c.source)));
    const auto entry = file_entry(path);
    ASSERT_TRUE(entry.has_value());
    const ScannedTrack row = read_file(7, c.rel_path, *entry);
    EXPECT_EQ(row.library_id, 7);
    EXPECT_EQ(row.rel_path, c.rel_path);
    EXPECT_EQ(row.size, entry->size);
    EXPECT_EQ(row.mtime_ns, entry->mtime_ns);
    expect_row(row, c.want);
  }
}

// File and folder names disagree with the tags on purpose: the path alone would give "Other",
// track 3, Folder A and Folder B. The group artist is the album artist, Tag AA, and not the
// track's artist.
TEST_F(TrackRows, TagsComeFirst) {
  const fs::path path = at("library2/Folder A/Folder B/03 Other.flac");
  tavro_test::write_file(path, tavro_test::read_file(at("tagged.flac")));
  const auto entry = file_entry(path);
  ASSERT_TRUE(entry.has_value());
  const ScannedTrack row = read_file(1, "Folder A/Folder B/03 Other.flac", *entry);
  expect_row(row, {"Tagged", 5, "Tag Artist", "Tag Album", "Tag AA", "flac", true, true, 200});
  EXPECT_EQ(row.album_artist, "Tag AA");
  EXPECT_EQ(row.disc_no, 2u);
  EXPECT_EQ(row.year, 2004);
  EXPECT_EQ(row.genre, "Pop");
  EXPECT_EQ(row.artist_sort, "Artist, Tag");
  EXPECT_EQ(row.album_artist_sort, "AA, Tag");
}

TEST_F(TrackRows, FileGoneBeforeReading) {
  // The walk saw it; it is still indexed, named from its path.
  const FileEntry entry{at("library3/Gone/02 Lost.flac"), 1234, 99};
  const ScannedTrack row = read_file(3, "Gone/02 Lost.flac", entry);
  expect_row(row, {"Lost", 2, std::nullopt, "Gone", "Unknown artist", "flac"});
  EXPECT_EQ(row.size, 1234u);
  EXPECT_EQ(row.mtime_ns, 99);
}

TEST_F(TrackRows, FileEntryFromDetails) {
  const fs::path file = at("entry/five.mp3");
  tavro_test::write_file(file, "12345");
  // The first element is the access time, left alone by UTIME_OMIT; the second is the modification
  // time. 1,700,000,000 seconds times 10^9 plus 123,456,789 gives the nanoseconds expected below.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  fs::create_symlink(file, at("entry/link.mp3"));

  // For the link, size and time are those of the file it leads to, but the path stays that of the
  // link.
  for (const auto& path : {file, at("entry/link.mp3")}) {
    SCOPED_TRACE(path.string());
    const auto entry = file_entry(path);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->path, path);
    EXPECT_EQ(entry->size, 5u);
    EXPECT_EQ(entry->mtime_ns, 1'700'000'000'123'456'789);
  }

  // Five seconds before 1970 would be -5,000,000,000 ns; negative times are reported as 0.
  const struct timespec before_1970[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_1970, 0), 0);
  EXPECT_EQ(file_entry(file)->mtime_ns, 0);
  EXPECT_FALSE(file_entry(at("entry/missing.mp3")).has_value());
}

TEST(AudioFiles, ByExtension) {
  struct Case {
    std::string path;
    bool want;
  };
  // Letter case does not matter and only the last extension counts, so a.mp3.part is turned down.
  // In ".mp3" the leading dot belongs to the name, which leaves no extension. The byte 0xFF is not
  // valid UTF-8 and has to give a plain false. a.wma counts as audio although read_file marks such
  // a file as not playable.
  const Case cases[] = {
      {"a.mp3", true},      {"a.m4a", true},       {"a.mp4", true},     {"a.aac", true},
      {"a.wav", true},      {"a.aif", true},       {"a.ogg", true},     {"a.oga", true},
      {"a.wma", true},      {"a.flac", true},      {"a.aiff", true},    {"a.opus", true},
      {"Track.MP3", true},  {"x/y/Z.Opus", true},  {"notes.txt", false}, {"cover.jpg", false},
      {"mp3", false},       {".mp3", false},       {"a.mp3.part", false}, {"a.m3u", false},
      {"a.\xFF", false},    {"a.ape", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_audio_file(c.path), c.want);
  }
}

}  // namespace
}  // namespace tavro_core::library::scan
