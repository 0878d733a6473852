/*
 * Checks reading of M3U and PLS playlists and writing of M3U8 ones, down to the exact bytes.
 * Reading turns lines into paths, resolves relative ones against the playlist's folder and counts
 * entries it cannot use. Writing does the reverse and escapes what a plain line could not carry,
 * and the round-trip test holds the two together: a change to one side's escaping has to be
 * matched on the other.
 */
#include "library/db/playlist.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <iterator>

namespace tavro_core::playlist {
namespace {

namespace fs = std::filesystem;
using tavro_test::read_file;
using tavro_test::TempDir;
using tavro_test::write_file;

// Gives the paths as raw text, because path equality ignores doubled slashes and would hide
// differences the tests are after.
std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.native());
  return out;
}

TEST(PlaylistRead, FixturesOfEachFormat) {
  struct Case {
    std::string name;
    std::string file;   // relative to the temporary folder
    std::string bytes;
    // Paths relative to the playlist's folder, or absolute; "=" marks a path
    // taken exactly as written.
    std::vector<std::string> paths;
    // Entries that are addresses of another kind, not files; blank lines and directives do not
    // count.
    std::uint64_t skipped = 0;
  };
  // Decoding is decided for the whole file: a single byte that is not UTF-8 turns even a valid
  // "\xC3\xA9" into two Latin-1 characters. PLS entries are ordered by number, so 10 comes after
  // 5. "File+5" counts as 5, while lower-case "file3", the empty File4 and 4294967296, which does
  // not fit in 32 bits, are dropped.
  const std::vector<Case> cases{
      {"directives, trimming and ../", "lists/x.m3u", "#EXTM3U\r\n#EXTINF:123,A - B\r\n  ../other/b.mp3  \r\n",
       {"../other/b.mp3"}},
      {"byte-order mark", "bom.m3u8", "\xEF\xBB\xBF/m/a.flac\n/m/b.flac", {"/m/a.flac", "/m/b.flac"}},
      {"Latin-1 byte", "latin.m3u", "Caf\xE9.mp3\n", {"Caf\u00E9.mp3"}},
      {"one stray byte makes the whole file Latin-1", "mixed.m3u", "\xC3\xA9.mp3\n\xE9.mp3\n",
       {"\u00C3\u00A9.mp3", "\u00E9.mp3"}},
      {"file URLs are decoded, not joined", "urls.m3u8",
       "file:///C:/My%20Music/a%2Eflac\nfile:///home/u/a%ZZ.flac\nfile:///home/u/a.flac\nfile:///t%c3%a9.flac\n"
       "file://rel/%23x.flac\n",
       {"=C:/My Music/a.flac", "/home/u/a%ZZ.flac", "/home/u/a.flac", "/t\u00E9.flac", "=rel/#x.flac"}},
      {"other schemes are counted", "web.m3u",
       "http://radio.example/stream\nFILE:///a.flac\nC://Music/a.flac\nmy-radio://x\nsmb+x2://h/a\n",
       {"C:/Music/a.flac", "my-radio:/x"}, 3},
      {"dot components", "dots/l.m3u", "./a/./b.flac\n../../up.flac\n/r/../../x.flac\n",
       {"a/b.flac", "../../up.flac", "/../x.flac"}},
      {"PLS numbering", "list.pls",
       "[playlist]\nFile2=b\nFile1=a\nFile10=c\nTitle1=x\nfile3=d\nFile4=\nFile+5 = e\nFile4294967296=z\n"
       "NumberOfEntries=5\nVersion=2\n",
       {"a", "b", "e", "c"}},
      {"PLS keeps equal numbers in file order", "twice.PLS", "File1=first\nFile1=second\n", {"first", "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp / c.file;
    write_file(file, c.bytes);
    auto read = read_playlist(file);
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    std::vector<std::string> want;
    for (const auto& p : c.paths) {
      // "=" is needed for results such as "C:/My Music/a.flac", which are relative paths on POSIX
      // and would otherwise be joined to the folder here.
      if (p.front() == '=') {
        want.push_back(p.substr(1));
      } else if (p.front() == '/') {
        want.push_back(p);
      } else {
        want.push_back((file.parent_path() / p).lexically_normal().native());
      }
    }
    EXPECT_EQ(texts(read->paths), want);
    // In the "web" case the three are http, upper-case FILE and smb+x2. "C:" is taken for a drive
    // and "my-radio:" for a folder name, so both stay paths.
    EXPECT_EQ(read->skipped, c.skipped);
  }
}

TEST(PlaylistRead, RefusalsAndTheirTexts) {
  TempDir tmp;
  write_file(tmp / "mix.txt", "/a.flac\n");
  auto not_one = read_playlist(tmp / "mix.txt");
  ASSERT_FALSE(not_one.has_value());
  EXPECT_EQ(not_one.error().kind, PlaylistErrorKind::NotAPlaylist);
  EXPECT_EQ(to_string(not_one.error()), (tmp / "mix.txt").string() + " is not a playlist (expected .m3u, .m3u8 or .pls)");

  // Not opened: the extension alone decides, so a folder named so is refused
  // the same way.
  auto missing = read_playlist(tmp / "gone.m3u8");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, PlaylistErrorKind::Read);
  EXPECT_EQ(to_string(missing.error()), "cannot read playlist " + (tmp / "gone.m3u8").string() +
                                            ": No such file or directory");

  write_file(tmp / "Mix.M3U", "/a.flac\n");
  // The extension is matched without regard to case.
  auto upper = read_playlist(tmp / "Mix.M3U");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(texts(upper->paths), std::vector<std::string>{"/a.flac"});
}

TEST(PlaylistRead, PlsEntriesAndContentLines) {
  // A comment is recognised after leading spaces too, and lines of nothing but white space vanish.
  EXPECT_EQ(content_lines("#EXTM3U\n\n  \t\n # comment\n a \nb\r\nc"), (std::vector<std::string>{"a", "b", "c"}));
  using Pairs = std::vector<std::pair<std::uint32_t, std::string>>;
  // Numbers that are negative or not numeric and lines without "=" are dropped; the rest is
  // trimmed and sorted by number.
  EXPECT_EQ(pls_file_entries("File3=c\n File1 = a \nFile-1=x\nFileA=y\nFile2\n"), (Pairs{{1, "a"}, {3, "c"}}));
}

TEST(PlaylistWrite, ExactLines) {
  TempDir tmp;
  const fs::path folder = tmp / "lists";
  const fs::path dest = folder / "road.m3u8";
  const std::vector<PlaylistItem> items{
      {folder / "sub/a.flac", std::string("A - B"), std::chrono::milliseconds(215900)},
      {"/elsewhere/b.flac", std::nullopt, std::nullopt},
      {"/x/01 Intro.flac", std::nullopt, std::chrono::milliseconds(95000)},
      {"/x/c.flac", std::string("two\nlines\r"), std::nullopt},
  };
  ASSERT_TRUE(write_m3u(dest, items).has_value());
  // 215900 ms is cut to 215, not rounded. Without a label the file name minus its extension
  // serves, and without a duration -1 is written; with neither there is no #EXTINF line. Line
  // breaks in a label become spaces, as they would split the entry.
  EXPECT_EQ(read_file(dest),
            "#EXTM3U\n#EXTINF:215,A - B\nsub/a.flac\n/elsewhere/b.flac\n#EXTINF:95,01 Intro\n/x/01 Intro.flac\n"
            "#EXTINF:-1,two lines \n/x/c.flac\n");
  // The file is written under a temporary name and then renamed, so none may remain.
  EXPECT_FALSE(fs::exists(fs::path(dest.native() + ".tmp")));
}

TEST(PlaylistWrite, NoFolderWritesPathsAsGivenAndOtherExtensionsAreRefused) {
  TempDir tmp;
  const fs::path old = fs::current_path();
  // A bare file name has no folder to make paths relative to, which can be tried just from inside
  // the temporary folder.
  fs::current_path(tmp.path());
  const std::vector<PlaylistItem> items{{"rel/a.flac", std::nullopt, std::nullopt}, {"/abs/b.flac", {}, {}}};
  EXPECT_TRUE(write_m3u("list.m3u8", items).has_value());
  const std::string written = read_file(tmp / "list.m3u8");

  write_file(tmp / "keep.txt", "old");
  auto refused = write_m3u("keep.txt", items);
  // Restored before the ASSERT lines, since a failing one leaves the test at once and the process
  // would stay in a folder about to be deleted.
  fs::current_path(old);
  EXPECT_EQ(written, "#EXTM3U\nrel/a.flac\n/abs/b.flac\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "refusing to write a playlist to keep.txt: not .m3u8");
  EXPECT_EQ(refused.error().code, std::errc::invalid_argument);
  EXPECT_EQ(read_file(tmp / "keep.txt"), "old");
}

TEST(PlaylistWrite, FailedWriteLeavesWhatWasThere) {
  TempDir tmp;
  // A folder in the way: the final rename fails, as it does for root too.
  const fs::path dest = tmp / "taken.m3u8";
  write_file(dest / "inside", "kept");
  auto failed = write_m3u(dest, std::vector<PlaylistItem>{{"/new.flac", {}, {}}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Is a directory");
  EXPECT_EQ(read_file(dest / "inside"), "kept");
  // The one entry is the folder "taken.m3u8" itself, so the failed write left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// Whatever a path looks like, writing it and reading the file back gives the
// very same path (invalid UTF-8 aside, which the file cannot hold).
TEST(PlaylistWrite, AwkwardPathsReadBackExactly) {
  TempDir tmp;
  const fs::path folder = tmp / "lists";
  const std::vector<std::string> names{
      "#hash.flac",       " lead.flac",        "trail.flac ",     "tab\t.flac",       "new\nline.flac",
      "cr\r.flac",        "file:x.flac",       "file://y.flac",   "http://z.flac",    "100% pure.flac",
      "a%20b.flac",       "dir/./dot.flac",    "dir/../up.flac",  "dir//twice.flac",  "\u00E9t\u00E9.flac",
      "  ",               "#",                 "ab:/c.flac",      "\u2028sep.flac",   "plain.flac",
  };
  std::vector<PlaylistItem> items;
  std::vector<std::string> want;
  for (const auto& name : names) {
    // Joined as text so that "dir//twice.flac" or "dir/./dot.flac" reaches the writer unchanged.
    // Each name is tried below the playlist's folder, where it is written relative, and elsewhere,
    // where it stays absolute.
    items.push_back({folder.native() + "/" + name, std::nullopt, std::nullopt});
    want.push_back(items.back().path.native());
    items.push_back({"/elsewhere/" + name, std::string("label"), std::nullopt});
    want.push_back(items.back().path.native());
  }
  // Where the reader takes "file:///C:/" for a drive, a path that only
  // looks like one keeps its leading slash.
  // That holds when the character before the colon is written escaped too.
  for (const char* path : {"/X:/new\nline.flac", "/C:/dir/./dot.flac", "/X:", "/D:/plain.flac", "/(:/./a",
                           "/ :/./b.flac", "/%:/./c", "/\u00E9:/./d"}) {
    items.push_back({path, std::nullopt, std::nullopt});
    want.push_back(path);
  }
  const fs::path dest = folder / "awkward.m3u8";
  ASSERT_TRUE(write_m3u(dest, items).has_value());
  auto read = read_playlist(dest);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->skipped, 0u);
  EXPECT_EQ(texts(read->paths), want) << read_file(dest);
  // Ordinary paths stay plain lines.
  EXPECT_NE(read_file(dest).find("\nplain.flac\n"), std::string::npos);
  EXPECT_NE(read_file(dest).find("\n/elsewhere/plain.flac\n"), std::string::npos);
}

// A label that is not UTF-8 once made the whole file read as ISO 8859-1,
// so every path outside ASCII came back changed.
TEST(PlaylistWrite, LabelsThatAreNotUtf8AreWrittenLossily) {
  TempDir tmp;
  const fs::path dest = tmp / "labels.m3u8";
  const std::vector<PlaylistItem> items{
      {"/caf\u00E9.flac", std::string("\xE9t\xE9"), std::chrono::milliseconds(61000)},
      {"/\u00FCber/b.flac", std::string("ok \xC3"), std::nullopt},
  };
  ASSERT_TRUE(write_m3u(dest, items).has_value());
  // Each bad byte becomes U+FFFD, including the lone "\xC3" at the end of the second label. The
  // file as a whole stays valid UTF-8, which keeps the paths intact when it is read back.
  EXPECT_EQ(read_file(dest),
            "#EXTM3U\n#EXTINF:61,\uFFFDt\uFFFD\n/caf\u00E9.flac\n#EXTINF:-1,ok \uFFFD\n/\u00FCber/b.flac\n");
  auto read = read_playlist(dest);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(texts(read->paths), (std::vector<std::string>{"/caf\u00E9.flac", "/\u00FCber/b.flac"}));
}

TEST(PlaylistPaths, LexicalNormalisation) {
  // Differs from the standard lexically_normal: "/../a" keeps its "..", "a//b/" loses the trailing
  // slash, and a path that cancels out is empty instead of ".".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/a/./b/../c", "/a/c"}, {"a/../../b", "../b"}, {"/../a", "/../a"}, {"../../a", "../../a"},
      {"a//b/", "a/b"},        {"./", ""},           {"/", "/"},        {"a/b/../..", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_lexically(in).native(), out);
  }
}

}  // namespace
}  // namespace tavro_core::playlist
