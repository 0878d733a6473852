/*
 * Tests how pictures are recognised, measured and chosen for a song, from single header bytes up
 * to the choice between an embedded picture and a cover file in the song's folder. The CoverFiles
 * fixture fills one temporary folder with sox and ffmpeg output before its first test, and its
 * tests share those files through at and bytes. Tests that need particular folder contents
 * describe them as SideFile lists, which make_side_files turns into a new numbered folder per
 * case, so that no case sees another's covers. Headers with chosen sizes or faults are put
 * together in memory.
 */
#include "tags/tags.h"

#include "support/temp_dir.h"
#include "tag_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace tavro_core::tags {
namespace {

using namespace tavro_test::tag_bytes;
using tavro_test::TempDir;
namespace fs = std::filesystem;

// Any nonzero status, including the -1 that run gives for a signal, becomes an exception, so that
// setup stops at the first command that fails.
void must_run(const std::string& command) {
  if (tavro_test::run(command) != 0) throw std::runtime_error("fixture command failed: " + command);
}

// Side files of a test folder: plain contents, or one of the markers below.
constexpr std::string_view kFolder = "<folder>";
constexpr std::string_view kFifo = "<fifo>";
constexpr std::string_view kHuge = "<over 32 MiB>";
constexpr std::string_view kLinkPrefix = "<link>";  // followed by the target

// The content is either literal bytes or a marker. make_side_files looks for markers first, so a
// plain file cannot hold exactly a marker's text or begin with the link prefix.
struct SideFile {
  std::string name;
  std::string content;
};

// Creates the entries in list order. A link may name a target that does not exist, because the
// link stores the text as given; a relative target resolves against the folder that holds the
// link.
void make_side_files(const fs::path& folder, const std::vector<SideFile>& files) {
  fs::create_directories(folder);
  for (const auto& f : files) {
    const fs::path path = folder / f.name;
    if (f.content == kFolder) {
      fs::create_directories(path);
    } else if (f.content == kFifo) {
      // Opening a FIFO for reading blocks until a writer comes, so code that tried to read this
      // entry would hang instead of returning a wrong cover.
      if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    } else if (f.content == kHuge) {
      // The file starts as a recognisable JPEG, so its length is what sets it apart from a usable
      // cover.
      tavro_test::write_file(path, jpeg_bytes(4000, 4000));
      // The length becomes 33,554,432 + 1 = 33,554,433 bytes, one more than 32 MiB.
      fs::resize_file(path, 32ull * 1024 * 1024 + 1);  // sparse
    } else if (f.content.starts_with(kLinkPrefix)) {
      // Cuts the prefix off, so "<link>a.txt" makes a link to "a.txt".
      fs::create_symlink(f.content.substr(kLinkPrefix.size()), path);
    } else {
      tavro_test::write_file(path, f.content);
    }
  }
}

class CoverFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const std::string d = dir_->path().string() + "/";
    // Starting ffmpeg costs more than encoding: one run per stage.
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    must_run("sox -n -b 16 -r 44100 -c 2 " + d + "tone.wav synth 0.2 sine 440");
    // Inputs 0, 1 and 2 are the 300x300, 1000x1000 and 40x30 sources, and each -map picks one for
    // the output named after it. The colour sources never end by themselves, so each output needs
    // -frames:v 1 to stop.
    must_run(ff + "-f lavfi -i color=c=red:s=300x300 -f lavfi -i color=c=red:s=1000x1000 -f lavfi -i color=c=red:s=40x30" +
             " -map 0 -frames:v 1 " + d + "cover300.png -map 0 -frames:v 1 " + d + "cover300.jpg" +
             " -map 1 -frames:v 1 " + d + "cover1000.jpg -map 2 -frames:v 1 " + d + "wide.jpg" +
             " -map 2 -frames:v 1 " + d + "wide.png");
    // The video stream is copied, not encoded again, so the embedded picture can later be compared
    // byte for byte with cover300.png.
    const std::string pic = " -map 0:a -map 1:v -c:v copy -disposition:v attached_pic ";
    // ffmpeg options apply to the next output only, which is why pic is repeated for each file.
    // bare.mp3 takes the audio alone, without metadata or an ID3v2 tag, so that a hand-made tag
    // can be put in front of it.
    must_run(ff + "-i " + d + "tone.wav -i " + d + "cover300.png" + pic + d + "embedded.flac" + pic +
             "-id3v2_version 3 " + d + "embedded.mp3" + pic + "-movie_timescale 44100 " + d + "embedded.m4a" +
             " -map 0:a -map_metadata -1 -id3v2_version 0 " + d + "bare.mp3");
  }

  // Removes the folder when the suite ends instead of leaving it to the destruction of statics at
  // program exit.
  static void TearDownTestSuite() { dir_.reset(); }

  static fs::path at(std::string_view name) { return dir_->path() / name; }
  static std::string bytes(std::string_view name) { return tavro_test::read_file(at(name)); }

 private:
  // Static because the suite's setup runs without a fixture object; the pointer delays making the
  // folder until that setup.
  static inline std::unique_ptr<TempDir> dir_;
};

TEST(CoverBytes, LooksLikeImage) {
  struct Case {
    std::string bytes;
    bool want;
  };
  // Signatures are tried complete and cut short: three bytes for JPEG, four for PNG, "GIF8" for
  // GIF and two for BMP. RIFF alone is not enough, as WAV begins the same way; "WEBP" must follow
  // at offset 8. The RIFF strings state their length because they contain zero bytes, at which a
  // plain literal would end.
  const Case cases[] = {
      {"\xFF\xD8\xFF", true},           {"\xFF\xD8", false},
      {"\x89PNG", true},                {"\x89PN", false},
      {"GIF89a", true},                 {"GIF8", true},
      {"GIF7", false},                  {"BM", true},
      {"B", false},                     {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {std::string("RIFF\x10\0\0\0WAVE", 12), false}, {std::string("RIFF\x10\0\0\0WEB", 11), false},
      {"", false},                      {"<html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(looks_like_image(c.bytes), c.want);
  }
}

TEST_F(CoverFiles, ImageSize) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::string soi("\xFF\xD8", 2);
  // The frame header's length of 17 counts itself: 2 for the length, 1 for precision, 2 for
  // height, 2 for width, 1 for the component count and 9 for three components. Height comes before
  // width, so 48 and then 64 must be read as 64x48.
  const std::string sof_body = be16(17) + '\x08' + be16(48) + be16(64) + '\x03' + std::string(9, '\x11');
  struct Case {
    const char* name;
    std::string bytes;
    Size want;
  };
  // The PNG is cut at 23 bytes because the height ends at byte 24: 8 of signature, 4 of length, 4
  // of "IHDR" and 4 for each dimension. In the JPEG cases a segment length includes its own two
  // bytes, so 4 covers the two letters "ab" and 1 is impossible. Markers 01 and D0 have no length
  // field, so the next marker follows directly.
  const Case cases[] = {
      {"PNG from ffmpeg", bytes("wide.png"), Size{{40, 30}}},
      {"JPEG from ffmpeg", bytes("wide.jpg"), Size{{40, 30}}},
      {"large JPEG from ffmpeg", bytes("cover1000.jpg"), Size{{1000, 1000}}},
      {"PNG header", png_bytes(640, 480), Size{{640, 480}}},
      {"PNG of zero width", png_bytes(0, 480), std::nullopt},
      {"PNG without IHDR", std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDX" + be32(1) + be32(1), std::nullopt},
      {"PNG cut short", png_bytes(640, 480).substr(0, 23), std::nullopt},
      {"JPEG header", jpeg_bytes(640, 480), Size{{640, 480}}},
      {"fill bytes and markers without length", soi + "\xFF\xFF\xFF\x01\xFF\xD0\xFF\xC0" + sof_body, Size{{64, 48}}},
      {"progressive frame after a table", soi + "\xFF\xC4" + be16(4) + "ab" + "\xFF\xC2" + sof_body, Size{{64, 48}}},
      {"JPEG-LS is not a frame header (C8)", soi + "\xFF\xC8" + sof_body, std::nullopt},
      {"scan before any frame", soi + "\xFF\xDA" + be16(4) + "ab" + "\xFF\xC0" + sof_body, std::nullopt},
      {"frame header cut short", soi + "\xFF\xC0" + sof_body.substr(0, 5), std::nullopt},
      {"segment length below 2", soi + "\xFF\xE0" + be16(1) + "xxxx", std::nullopt},
      {"no marker where one belongs", soi + std::string("\x00\xC0", 2) + sof_body, std::nullopt},
      {"frame of zero height", soi + "\xFF\xC0" + be16(17) + '\x08' + be16(0) + be16(64) + std::string(10, '\x11'),
       std::nullopt},
      {"GIF", "GIF89a\x10\0\x10\0", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image_size(c.bytes), c.want);
  }
}

TEST_F(CoverFiles, FolderFiles) {
  const fs::path folder = at("listing");
  // A link counts as what it points to: the one to a.txt is listed, while those to a folder or to
  // nothing are left out like the folder itself.
  make_side_files(folder, {{"a.txt", "a"},
                           {"sub", std::string(kFolder)},
                           {"to_file", std::string(kLinkPrefix) + "a.txt"},
                           {"to_sub", std::string(kLinkPrefix) + "sub"},
                           {"dangling", std::string(kLinkPrefix) + "nowhere"}});
  auto files = folder_files(folder);
  ASSERT_TRUE(files.has_value());
  // Folder iteration has no defined order, so the list is sorted before it is compared.
  std::sort(files->begin(), files->end());
  EXPECT_EQ(*files, (std::vector<fs::path>{folder / "a.txt", folder / "to_file"}));
  // A folder that cannot be listed gives no value, which callers can tell from an empty list.
  EXPECT_FALSE(folder_files(at("no such folder")).has_value());
}

TEST_F(CoverFiles, FolderCover) {
  const std::string jpeg = jpeg_bytes(10, 10);
  const std::string png = png_bytes(10, 10);
  struct Case {
    const char* name;
    std::vector<SideFile> files;
    std::optional<std::string> want_file;
    std::string want_mime;
  };
  // Where a candidate is unusable, the case also supplies a usable one of lower rank, so the
  // result shows that the search went on and did not just fail. The MIME type comes from the name,
  // not the content: PNG bytes in cover.jpg are reported as image/jpeg.
  const Case cases[] = {
      {"stem order decides over extension order", {{"Folder.JPG", jpeg}, {"cover.png", png}}, "cover.png", "image/png"},
      {"the MIME type follows the extension", {{"cover.jpg", png}}, "cover.jpg", "image/jpeg"},
      {"a cover that is not an image is passed over", {{"cover.jpg", "text"}, {"cover.jpeg", jpeg}}, "cover.jpeg",
       "image/jpeg"},
      {"then the next extension", {{"cover.jpg", "text"}, {"cover.png", png}}, "cover.png", "image/png"},
      {"later stems", {{"album.jpg", jpeg}, {"front.png", png}}, "front.png", "image/png"},
      {"large media-player cover first", {{"AlbumArtSmall.jpg", jpeg}, {"AlbumArt_{1234}_Large.jpg", jpeg}},
       "AlbumArt_{1234}_Large.jpg", "image/jpeg"},
      {"then the small one", {{"AlbumArt_{1234}_Small.jpg", jpeg}, {"AlbumArtSmall.jpg", jpeg}}, "AlbumArtSmall.jpg",
       "image/jpeg"},
      {"a broken media-player cover gives up its pattern",
       {{"albumart_x_large.jpg", "text"}, {"AlbumArt_y_Small.jpg", jpeg}}, "AlbumArt_y_Small.jpg", "image/jpeg"},
      {"media-player covers are served as JPEG", {{"AlbumArtSmall.jpg", png}}, "AlbumArtSmall.jpg", "image/jpeg"},
      {"named covers come before media-player covers", {{"AlbumArtSmall.jpg", jpeg}, {"album.png", png}}, "album.png",
       "image/png"},
      {"other names and extensions are not covers", {{"cover.gif", "GIF89a"}, {"scan.jpg", jpeg}, {"song.flac", "x"}},
       std::nullopt, ""},
      {"a folder named like a cover", {{"cover.jpg", std::string(kFolder)}, {"folder.jpg", jpeg}}, "folder.jpg",
       "image/jpeg"},
      {"links are followed", {{"elsewhere.bin", png}, {"cover.png", std::string(kLinkPrefix) + "elsewhere.bin"}},
       "cover.png", "image/png"},
      {"a dangling link is left out", {{"cover.jpg", std::string(kLinkPrefix) + "nowhere"}, {"folder.png", png}},
       "folder.png", "image/png"},
      {"a FIFO is not read", {{"cover.jpg", std::string(kFifo)}, {"cover.png", png}}, "cover.png", "image/png"},
      {"a file over 32 MiB is skipped", {{"cover.jpg", std::string(kHuge)}, {"cover.png", png}}, "cover.png",
       "image/png"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = at("covers" + std::to_string(n++));
    make_side_files(folder, c.files);
    // Only the folder part of this path matters; song.flac itself exists in just the one case that
    // lists it.
    const auto cover = folder_cover(folder / "song.flac");
    if (!c.want_file) {
      EXPECT_FALSE(cover.has_value());
      continue;
    }
    ASSERT_TRUE(cover.has_value());
    EXPECT_EQ(cover->path, folder / *c.want_file);
    EXPECT_EQ(cover->mime, c.want_mime);
    // Reading the expected file back by its name also covers the link case, where both sides must
    // give the target's bytes.
    EXPECT_EQ(cover->data, tavro_test::read_file(folder / *c.want_file));
  }
  EXPECT_FALSE(folder_cover("song.flac").has_value());  // no folder part
  EXPECT_FALSE(folder_cover(at("no such folder") / "song.flac").has_value());
}

TEST_F(CoverFiles, PictureChoice) {
  const std::string gif = "GIF89a\x01\0\x01\0";
  // Puts an ID3v2.3 tag in front of the untagged MP3, so the given frames are the only embedded
  // pictures.
  auto mp3 = [&](std::vector<std::string> frames) {
    return id3v2_tag(3, frames) + bytes("bare.mp3");
  };
  struct Case {
    const char* name;
    std::string song;  // the song file's bytes; empty: no song file
    std::vector<SideFile> files;
    std::string want_mime;
    std::string want_data;
    std::optional<std::string> want_file;  // the folder file chosen; none when embedded
    bool none = false;
  };
  // Size is compared by area: 1000x1000 is 1,000,000 pixels against the embedded 300x300 with
  // 90,000, so the folder cover wins. At 90,000 against 90,000 the embedded picture stays. An APE
  // cover value holds a file name, a zero byte and then the image, and only the image is expected
  // back.
  const Case cases[] = {
      {"a folder cover with more pixels wins", bytes("embedded.flac"), {{"cover.jpg", bytes("cover1000.jpg")}},
       "image/jpeg", bytes("cover1000.jpg"), "cover.jpg"},
      {"an equal area keeps the embedded picture", bytes("embedded.flac"), {{"cover.jpg", bytes("cover300.jpg")}},
       "image/png", bytes("cover300.png"), std::nullopt},
      {"a folder cover of unknown size keeps the embedded picture", bytes("embedded.flac"),
       {{"cover.jpg", "\xFF\xD8\xFF\xE0 no size here"}}, "image/png", bytes("cover300.png"), std::nullopt},
      {"MP3 attached picture", bytes("embedded.mp3"), {}, "image/png", bytes("cover300.png"), std::nullopt},
      {"M4A cover atom", bytes("embedded.m4a"), {}, "image/png", bytes("cover300.png"), std::nullopt},
      {"a front cover comes before an earlier picture of another type",
       mp3({id3_apic(3, "image/png", 0, png_bytes(1, 1)), id3_apic(3, "image/jpeg", 3, jpeg_bytes(2, 2))}), {},
       "image/jpeg", jpeg_bytes(2, 2), std::nullopt},
      {"without a front cover the first image of any type, typed from its bytes",
       mp3({id3_apic(3, "image/png", 4, "not an image"), id3_apic(3, "", 0, png_bytes(3, 3))}), {}, "image/png",
       png_bytes(3, 3), std::nullopt},
      {"a declared type is used as given", mp3({id3_apic(3, "image/x-custom", 3, jpeg_bytes(4, 4))}), {},
       "image/x-custom", jpeg_bytes(4, 4), std::nullopt},
      {"an undeclared GIF gives the folder cover, not the next picture",
       mp3({id3_apic(3, "", 3, gif), id3_apic(3, "image/jpeg", 0, jpeg_bytes(5, 5))}), {{"cover.png", png_bytes(1, 1)}},
       "image/png", png_bytes(1, 1), "cover.png"},
      {"an undeclared GIF without a folder cover gives nothing", mp3({id3_apic(3, "", 3, gif)}), {}, "", "",
       std::nullopt, true},
      {"APE cover art", bytes("bare.mp3") + ape_tag({{"Cover Art (Front)", "c.jpg" + std::string(1, '\0') + jpeg_bytes(6, 6), true}}),
       {}, "image/jpeg", jpeg_bytes(6, 6), std::nullopt},
      {"nothing embedded gives the folder cover", bytes("bare.mp3"), {{"folder.png", png_bytes(1, 1)}}, "image/png",
       png_bytes(1, 1), "folder.png"},
      {"an unreadable song gives the folder cover", "", {{"cover.jpg", jpeg_bytes(1, 1)}}, "image/jpeg",
       jpeg_bytes(1, 1), "cover.jpg"},
      {"nothing anywhere", bytes("bare.mp3"), {}, "", "", std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = at("songs" + std::to_string(n++));
    make_side_files(folder, c.files);
    const fs::path song = folder / "song.mp3";
    // With empty bytes the song is never created, so reading its tags fails and the folder cover
    // is the only source left.
    if (!c.song.empty()) tavro_test::write_file(song, c.song);
    const auto picture = read_picture(song);
    if (c.none) {
      EXPECT_FALSE(picture.has_value());
      continue;
    }
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->mime, c.want_mime);
    // A plain comparison keeps a mismatch from printing two whole images into the test log.
    EXPECT_TRUE(picture->data == c.want_data);
    if (c.want_file) {
      EXPECT_EQ(picture->path, folder / *c.want_file);
    } else {
      // An unset path is how a caller can tell an embedded picture from a folder file.
      EXPECT_FALSE(picture->path.has_value());
    }
  }
}

}  // namespace
}  // namespace tavro_core::tags
