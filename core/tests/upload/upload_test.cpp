/*
 * Exercises uploading from the name a device sends to the file placed in the library, along with
 * the sweep, size and digest helpers. The fixture gives each test its own library folder, and
 * send() runs the whole chain: resolve the folder, create a temporary file, write the body,
 * finish. Tests that must interfere midway make those calls themselves. Bodies that have to pass
 * as audio come from song_bytes(), and temp_files() then shows whether a temporary file outlived
 * the attempt.
 */
#include "upload/upload.h"

#include "support/audio_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace upload = tavro_core::upload;
using tavro_test::read_file;
using tavro_test::TempDir;
using tavro_test::write_file;
using upload::UploadErrorKind;

// A short tagged FLAC, made once.
const std::string& song_bytes() {
  static const std::string bytes = [] {
    static TempDir dir;
    const fs::path file = dir / "song.flac";
    // Needs ffmpeg to be runnable. EXPECT is used because ASSERT returns void and cannot stand in
    // a lambda that returns a string, so read_file still runs after a failed encode.
    EXPECT_TRUE(tavro_test::make("ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:duration=0.3 "
                                 "-metadata title=Dawn " +
                                 tavro_test::quoted(file)));
    return read_file(file);
  }();
  return bytes;
}

// Matches on the prefix alone, so a malformed temporary name counts too. The iterator does not
// enter linked directories, so files behind a link have to be checked separately.
std::vector<fs::path> temp_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(upload::kTempPrefix)) out.push_back(e.path());
  }
  return out;
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root()); }
  // One level below tmp_, which leaves room beside the library for files that count as outside it.
  fs::path root() const { return tmp_ / "library"; }
  // Resolves afresh on each call, so it sees what a test changed on disk in between. A failure is
  // recorded and an empty UploadFolder returned, since ASSERT cannot be used in a function with a
  // result.
  upload::UploadFolder folder() {
    auto f = upload::resolve_folder(root(), "uploads");
    EXPECT_TRUE(f) << (f ? "" : upload::to_string(f.error()));
    return f ? *f : upload::UploadFolder{};
  }
  // Receives `bytes` for `path` and finishes it.
  std::expected<upload::PlacedUpload, upload::UploadError> send(const std::string& path, const std::string& bytes) {
    auto incoming = upload::create_temp_file(folder(), path);
    if (!incoming) return std::unexpected(incoming.error());
    if (auto w = incoming->write_chunk(bytes); !w) return std::unexpected(w.error());
    // finish() is called on an rvalue: the upload is used up by it and takes no more chunks.
    return std::move(*incoming).finish();
  }
  TempDir tmp_;
};

TEST(UploadPath, CleansAndRefusesAsTheDeviceSentIt) {
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> parts;  // empty: refused
    // Read only for refused rows, so just the NotPlayable ones name it.
    UploadErrorKind refusal = UploadErrorKind::BadName;
  };
  // The limit is per part and in bytes: 250 + 5 for ".flac" is 255 and passes, one more is
  // refused.
  const std::string part255 = std::string(250, 'a') + ".flac";
  const std::string part256 = std::string(251, 'a') + ".flac";
  // Parent steps must be refused before dots are trimmed: otherwise ".." in "a/../b.mp3" would
  // shrink to nothing and the path would pass as "a/b.mp3". A colon after a single leading letter
  // reads as a drive and is refused, while in "ab:/x.mp3" it is merely replaced.
  const std::vector<Case> cases = {
      {"plain", "Artist/Album/01 Song.FLAC", {"Artist", "Album", "01 Song.FLAC"}},
      {"parent first", "../x.mp3", {}},
      {"parent inside", "a/../b.mp3", {}},
      {"parent with backslash", "a\\..\\b.mp3", {}},
      {"dot part dropped", "./a.mp3", {"a.mp3"}},
      {"absolute", "/etc/x.mp3", {}},
      {"absolute with backslash", "\\etc\\x.mp3", {}},
      {"drive", "C:/x.mp3", {}},
      {"drive without separator", "c:x.mp3", {}},
      {"colon later is a character", "ab:/x.mp3", {"ab_", "x.mp3"}},
      {"forbidden characters", "a\\b:c?.mp3", {"a", "b_c_.mp3"}},
      {"control character", std::string("a\x01", 2) + "/b.ogg", {"a_", "b.ogg"}},
      {"dots and blanks trimmed", " ..Folder. / song.opus. ", {"Folder", "song.opus"}},
      {"no extension", "song", {}, UploadErrorKind::NotPlayable},
      {"unplayable extension", "song.wma", {}, UploadErrorKind::NotPlayable},
      {"dot name alone", ".mp3", {}, UploadErrorKind::NotPlayable},
      {"empty", "", {}},
      {"only separators", "//\\", {}},
      {"six parts", "a/b/c/d/e/f.mp3", {"a", "b", "c", "d", "e", "f.mp3"}},
      {"seven parts", "a/b/c/d/e/f/g.mp3", {}},
      {"reserved file", "CON.mp3", {"_CON.mp3"}},
      {"reserved folder", "com1/x.mp3", {"_com1", "x.mp3"}},
      {"reserved only before the last dot", "con.old.mp3", {"con.old.mp3"}},
      {"255 bytes", part255, {part255}},
      {"256 bytes", part256, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = upload::check_upload_path(c.sent);
    if (c.parts.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.refusal);
      // The error carries the path as sent, not a partly cleaned form.
      EXPECT_EQ(got.error().path, c.sent);
    } else {
      ASSERT_TRUE(got) << upload::to_string(got.error());
      EXPECT_EQ(*got, c.parts);
    }
  }
}

TEST(UploadPath, TempNamesAreExactlyTheTemporaryFiles) {
  const std::string hex(32, 'a');
  EXPECT_TRUE(upload::is_temp_name(".tavro-upload-" + hex + ".flac"));
  EXPECT_TRUE(upload::is_temp_name(".tavro-upload-0123456789abcdef0123456789abcdef.opus"));
  // Each name breaks one rule: extension case, a trailing suffix, 31 digits, capital digits, an
  // unplayable extension, no leading dot, no extension. The check must be this strict because the
  // sweep deletes files by such names.
  for (const std::string& bad : {".tavro-upload-" + hex + ".FLAC", ".tavro-upload-" + hex + ".flac.x",
                                ".tavro-upload-" + std::string(31, 'a') + ".flac",
                                ".tavro-upload-" + std::string(32, 'A') + ".flac", ".tavro-upload-" + hex + ".txt",
                                "tavro-upload-" + hex + ".flac", ".tavro-upload-" + hex}) {
    EXPECT_FALSE(upload::is_temp_name(bad)) << bad;
  }
}

TEST(UploadPath, RemotePathComesFromTagsThenFolders) {
  tavro_core::tags::TrackTags tagged;
  tagged.album_artist = "AC/DC";
  // Differs from the album artist to show that the album artist wins.
  tagged.artist = "Someone";
  tagged.album = "Y";
  tavro_core::tags::TrackTags artist_only;
  artist_only.artist = " Solo ";
  tavro_core::tags::TrackTags escaping;
  // As folder names these would be path steps, so the local folders A and B are used instead.
  escaping.album_artist = "..";
  escaping.album = ".";
  tavro_core::tags::TrackTags control;
  control.album_artist = std::string("a\x1b[2J", 5);
  // The explicit length keeps the NUL inside the string; without it the album would be just "b".
  control.album = std::string("b\0c", 3);
  struct Case {
    const char* name;
    fs::path local;
    std::optional<tavro_core::tags::TrackTags> tags;
    std::optional<std::string> expected;
  };
  // Each missing tag falls back on its own: the parent folder stands for the album and the one
  // above it for the artist. Folders further up are ignored, and absent ones are not padded, so
  // "/Music/x.mp3" gives "Music/x.mp3". The slash in "AC/DC" becomes "_" so that a tag cannot add
  // a folder level.
  const std::vector<Case> cases = {
      {"album artist and album", "/Music/Pop/Some Album/01 Song.flac", tagged, "AC_DC/Y/01 Song.flac"},
      {"no tags", "/Music/Pop/Some Album/01 Song.flac", std::nullopt, "Pop/Some Album/01 Song.flac"},
      {"artist, album from the folder", "/Music/Artist/Album/x.mp3", artist_only, "Solo/Album/x.mp3"},
      {"below the root", "/x.mp3", std::nullopt, "x.mp3"},
      {"one folder", "/Music/x.mp3", std::nullopt, "Music/x.mp3"},
      {"dot parts count as missing", "/Music/A/B/x.mp3", escaping, "A/B/x.mp3"},
      {"control characters count as missing", "/Music/A/B/x.mp3", control, "A/B/x.mp3"},
      {"blank file name", "/Music/A/B/   ", tagged, std::nullopt},
      {"no file name", "/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload::remote_path_for(c.local, c.tags), c.expected);
  }
}

TEST_F(Upload, PlacesUnderTheRequestedPathThenRecognisesOrNumbers) {
  const std::string song = song_bytes();
  auto first = send("Artist/Album/01 Song.FLAC", song);
  ASSERT_TRUE(first) << upload::to_string(first.error());
  // The flag is false for a newly placed file, and the path is relative to the library root,
  // upload folder included.
  EXPECT_EQ(*first, (upload::PlacedUpload{false, "uploads/Artist/Album/01 Song.FLAC"}));
  EXPECT_EQ(read_file(root() / "uploads/Artist/Album/01 Song.FLAC"), song);

  // The same name with the same bytes is recognised: the flag turns true and the existing path
  // comes back without a number.
  auto again = send("Artist/Album/01 Song.FLAC", song);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (upload::PlacedUpload{true, "uploads/Artist/Album/01 Song.FLAC"}));

  // A folder, a link and a file of another content each take a name away.
  fs::create_directory(root() / "uploads/Artist/Album/01 Song (2).FLAC");
  fs::create_symlink("/etc/passwd", root() / "uploads/Artist/Album/01 Song (3).FLAC");
  // The extra byte makes the content differ while the file still passes as audio. The plain name,
  // (2) and (3) are taken, so (4) is the first free one.
  auto other = send("Artist/Album/01 Song.FLAC", song + "x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->path, "uploads/Artist/Album/01 Song (4).FLAC");
  EXPECT_EQ(read_file(root() / "uploads/Artist/Album/01 Song (4).FLAC"), song + "x");
  EXPECT_TRUE(temp_files(root()).empty());
}

TEST_F(Upload, TooManyNamesIsRefusedAndLeavesNothing) {
  const fs::path album = root() / "uploads/A";
  fs::create_directories(album);
  write_file(album / "s.mp3", "other");
  // With the plain name this takes 999 names, the last being (999). None holds the song's bytes,
  // so no file can be recognised as the same upload either.
  for (int n = 2; n <= 999; ++n) write_file(album / ("s (" + std::to_string(n) + ").mp3"), "other");
  auto got = send("A/s.mp3", song_bytes());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, UploadErrorKind::TooMany);
  EXPECT_EQ(upload::to_string(got.error()), (album / "s.mp3").string() + ": too many files with this name");
  EXPECT_TRUE(temp_files(root()).empty());
}

TEST_F(Upload, UnreadableFileIsRefusedAfterItsBody) {
  // The chunk itself is accepted; the refusal comes from finish(), once the content can be
  // examined.
  auto got = send("A/noise.mp3", std::string(5000, 'z'));
  ASSERT_FALSE(got);
  EXPECT_EQ(upload::to_string(got.error()), "not an audio file Tavro can play: A/noise.mp3");
  EXPECT_TRUE(temp_files(root()).empty());
  EXPECT_FALSE(fs::exists(root() / "uploads/A/noise.mp3"));
}

TEST_F(Upload, DroppedUploadLeavesNoTemporaryFile) {
  {
    auto incoming = upload::create_temp_file(folder(), "a.flac");
    ASSERT_TRUE(incoming);
    ASSERT_TRUE(incoming->write_chunk("abc"));
    EXPECT_TRUE(upload::is_temp_name(incoming->temp_path().filename().string()));
    EXPECT_TRUE(fs::exists(incoming->temp_path()));
  }
  EXPECT_TRUE(temp_files(root()).empty());
  auto incoming = upload::create_temp_file(folder(), "a.flac");
  ASSERT_TRUE(incoming);
  // After this a write has to fail with an error rather than bring the file back.
  incoming->discard();
  auto late = incoming->write_chunk("abc");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().reason, "already finished");
}

TEST_F(Upload, LinksNeverLeadOutOfTheLibrary) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);

  // An upload folder that is a link.
  fs::create_directory_symlink(outside, root() / "uploads");
  auto linked = upload::resolve_folder(root(), "uploads");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, UploadErrorKind::BadFolder);
  // Removes the link itself, not its target, and frees the name for a real folder.
  fs::remove(root() / "uploads");

  // A subfolder swapped for a link while the body arrives.
  fs::create_directories(root() / "uploads/Artist");
  auto incoming = upload::create_temp_file(folder(), "Artist/a.flac");
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(incoming->write_chunk(song_bytes()));
  // fs::remove throws on a folder with content, so this also relies on the temporary file not
  // being kept in Artist.
  fs::remove(root() / "uploads/Artist");
  fs::create_directory_symlink(outside, root() / "uploads/Artist");
  auto sub = std::move(*incoming).finish();
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().kind, UploadErrorKind::BadFolder);

  // The upload folder itself moved away and a link put in its place.
  incoming = upload::create_temp_file(folder(), "b.flac");
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(incoming->write_chunk(song_bytes()));
  // The temporary file moves along with its folder. Its old path now leads through the link into
  // outside, so cleanup by that path would miss it; the last check walks "moved" as well.
  fs::rename(root() / "uploads", root() / "moved");
  fs::create_directory_symlink(outside, root() / "uploads");
  auto whole = std::move(*incoming).finish();
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, UploadErrorKind::BadFolder);

  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(temp_files(root()).empty());
}

TEST_F(Upload, UploadDirMustBePlainAndRelative) {
  for (const char* dir : {"/abs", "../up", "a/../b", ".hidden"}) {
    auto got = upload::resolve_folder(root(), dir);
    ASSERT_FALSE(got) << dir;
    EXPECT_EQ(got.error().kind, UploadErrorKind::BadFolder) << dir;
  }
  // The leading "./" is dropped and the missing folders are created.
  auto nested = upload::resolve_folder(root(), "./in/coming");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->relative, "in/coming");
  EXPECT_TRUE(fs::is_directory(root() / "in/coming"));
  // A single dot selects the library root itself, held as an empty relative path.
  auto whole = upload::resolve_folder(root(), ".");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->relative, "");
}

TEST_F(Upload, SweepAndSizeSeeOnlyTopLevelTemporaryFiles) {
  const auto f = folder();
  const std::string temp = ".tavro-upload-" + std::string(32, 'b') + ".mp3";
  // The sizes differ so that a wrongly counted file shows in the sum.
  write_file(f.path / temp, "12345");
  write_file(f.path / "sub" / temp, "1234567");
  write_file(f.path / "keep.mp3", "123");
  write_file(f.path / ".tavro-upload-short.mp3", "12");
  // A folder or a link with a valid temporary name must be neither counted nor swept.
  fs::create_directory(f.path / (".tavro-upload-" + std::string(32, 'c') + ".mp3"));
  write_file(tmp_ / "big", std::string(1000, 'x'));
  fs::create_symlink(tmp_ / "big", f.path / (".tavro-upload-" + std::string(32, 'd') + ".mp3"));
  fs::create_symlink(tmp_ / "big", f.path / "link.mp3");

  // The subfolder's temporary name, keep.mp3 and the short name; no links.
  EXPECT_EQ(upload::folder_size(f.path), 7u + 3u + 2u);
  EXPECT_EQ(upload::sweep_leftovers(f), std::vector<fs::path>{f.path / temp});
  EXPECT_FALSE(fs::exists(f.path / temp));
  EXPECT_TRUE(fs::exists(f.path / "sub" / temp));
  EXPECT_TRUE(fs::exists(tmp_ / "big"));
  // A missing folder counts as empty rather than as an error.
  EXPECT_EQ(upload::folder_size(tmp_ / "missing"), 0u);
}

TEST(UploadDigest, IsTheFilesSha256) {
  TempDir tmp;
  write_file(tmp / "abc", "abc");
  auto digest = upload::file_digest(tmp / "abc");
  ASSERT_TRUE(digest);
  // First and last of the 32 bytes of the well-known digest of "abc".
  EXPECT_EQ((*digest)[0], 0xba);
  EXPECT_EQ((*digest)[31], 0xad);
  EXPECT_FALSE(upload::file_digest(tmp / "none"));
}

}  // namespace
