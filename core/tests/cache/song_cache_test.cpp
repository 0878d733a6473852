/*
 * Tests a folder of downloaded songs that must never reach outside itself or into the user's
 * music. `validate_folder` and `resolve_folder` are the ways to get a `SongCache`; after that each
 * operation checks its path again, since links can appear later. A download goes through
 * `create_part`, then either `commit_part` or `discard_part`, and both take the part over by move.
 * Trimming and clearing report files removed, bytes removed and bytes left. All tests work below a
 * temporary folder with real files and links.
 */
#include "cache/song_cache.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>

namespace tavro_core::cache {
namespace {

namespace fs = std::filesystem;
using tavro_test::read_file;
using tavro_test::TempDir;
using tavro_test::write_file;

// A file of `size` bytes whose modification time is `secs` after the epoch.
void make_file(const fs::path& path, std::size_t size, std::int64_t secs) {
  // Written first and stamped afterwards, because writing sets the modification time to now.
  write_file(path, std::string(size, 'x'));
  // Access time and modification time, in the order `utimensat` expects. Small values such as 1, 2
  // and 3 give the trim tests a definite age order that does not depend on how fast the files are
  // written.
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  // An assertion in a helper leaves only the helper; the calling test goes on with the failure
  // recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::string reason_of(const CacheError& error) { return std::string(error.reason); }

class SongCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The music folder exists before validation, so the overlap check has a real folder to compare
    // with.
    fs::create_directories(music_);
    fs::create_directories(root_);
    auto made = validate_folder(root_, std::vector<fs::path>{music_});
    ASSERT_TRUE(made.has_value()) << to_string(made.error());
    // The cache sits in an optional because it can only be made from a validated folder, which is
    // not at hand when the fixture is constructed.
    cache_.emplace(std::move(*made));
  }

  std::vector<fs::path> remaining() const {
    std::vector<fs::path> out;
    // Relative and sorted, so that tests can list plain names without depending on the temporary
    // path or the order of the directory listing.
    for (const auto& f : list_files(root_)) out.push_back(fs::relative(f.path, root_));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Has to stay the first member: the two paths below are initialized from it, and members are
  // initialized in the order of declaration.
  TempDir tmp_;
  fs::path music_ = tmp_ / "home/Music";
  fs::path root_ = tmp_ / "cache/server/home";
  std::optional<SongCache> cache_;
};

// A cache folder must be absolute, not the root, free of "..", and neither inside nor around a
// music folder. Trimming deletes files, so an overlap would put the user's own songs at risk.
TEST(ValidateFolder, PlainAbsoluteFoldersOutsideTheMusic) {
  TempDir tmp;
  const fs::path music = tmp / "home/me/Music";
  fs::create_directories(music);
  const std::vector<fs::path> musics{music};
  struct Row {
    const char* name;
    fs::path folder;
    std::optional<std::string_view> refused;
  };
  // "Music2" shares its first letters with "Music" but is a different folder, so paths have to be
  // compared by component and not as text. "." is let through while ".." is refused, because ".."
  // can lead elsewhere once links are involved.
  const Row rows[] = {
      {"relative", "cache/songs", reason::not_plain_folder},
      {"the root", "/", reason::not_plain_folder},
      {"with ..", "/srv/cache/../other", reason::not_plain_folder},
      {"with .", tmp / "srv/./cache", std::nullopt},
      {"inside the music", music / "cache", reason::overlaps_music},
      {"around the music", tmp / "home/me", reason::overlaps_music},
      {"beside the music", tmp / "home/me/Music2", std::nullopt},
      {"not there yet", tmp / "new/a/b", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = validate_folder(row.folder, musics);
    if (row.refused) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().reason, *row.refused);
      EXPECT_EQ(got.error().path, row.folder);
    } else {
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      // The root comes back as it was given, even with a "." in it, since path equality compares
      // the elements one by one.
      EXPECT_EQ(got->root(), row.folder);
    }
  }
  // A missing folder below a link into the music is inside it.
  fs::create_symlink(music, tmp / "sneaky");
  const auto linked = validate_folder(tmp / "sneaky/cache", musics);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().reason, reason::overlaps_music);
  // Through a link to the music's parent the music lies around... inside it.
  fs::create_symlink(tmp / "home/me", tmp / "me");
  EXPECT_FALSE(validate_folder(tmp / "me", musics).has_value());
}

TEST(ResolveFolder, ServerNamesArePlainFolderNames) {
  TempDir tmp;
  tavro_test::ScopedEnv env;
  // Both variables point into the temporary folder, so the default cache path does not depend on
  // the account running the test.
  env.set("HOME", tmp.path().string());
  env.set("XDG_CACHE_HOME", (tmp / "xdg-cache").string());
  const std::vector<fs::path> none;
  // The name becomes one folder level below the default folder, so separators, the dot names,
  // blanks and the empty name are refused. Joining "/etc" to a path would even replace the path.
  for (const char* name : {"", "/", "..", ".", "a/b", "/etc", "a\\b", "x y"}) {
    SCOPED_TRACE(name);
    const auto got = resolve_folder(name, none);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, CacheErrorKind::Refused);
    EXPECT_EQ(got.error().reason, reason::not_plain_name);
    EXPECT_FALSE(default_subfolder(name).has_value());
  }
  // Dots within a name are fine, which lets an IPv4 address serve as one.
  const auto good = resolve_folder("192.168.1.20", none);
  ASSERT_TRUE(good.has_value()) << to_string(good.error());
  EXPECT_EQ(good->root(), tmp / "xdg-cache/tavro/server/192.168.1.20");
  EXPECT_EQ(default_subfolder("192.168.1.20"), good->root());
  EXPECT_EQ(default_folder(), tmp / "xdg-cache/tavro/server");

  // XDG_CACHE_HOME is still set at this point, yet without HOME there is no cache folder at all.
  // The name "x" is valid, so the reason given is the absent folder and not the name.
  env.unset("HOME");
  const auto homeless = resolve_folder("x", none);
  ASSERT_FALSE(homeless.has_value());
  EXPECT_EQ(to_string(homeless.error()), "refused x: no cache folder on this system");
}

// None of the paths tested here exists except the root. The root itself counts as outside, also
// when written with a trailing ".", because operations are meant for things below it. "home2"
// begins with the same text as the root "home" and is still outside.
TEST_F(SongCacheTest, CheckInsideLooksAtTheTextAlone) {
  EXPECT_EQ(reason_of(cache_->check_inside(root_).error()), reason::outside);
  EXPECT_EQ(reason_of(cache_->check_inside(root_ / ".").error()), reason::outside);
  EXPECT_EQ(reason_of(cache_->check_inside(root_ / "../x").error()), reason::not_plain_path);
  EXPECT_EQ(reason_of(cache_->check_inside("relative/x").error()), reason::not_plain_path);
  EXPECT_EQ(reason_of(cache_->check_inside(tmp_ / "cache/server/home2/x").error()), reason::outside);
  EXPECT_TRUE(cache_->check_inside(root_ / "A/B").has_value());
}

TEST_F(SongCacheTest, LinkTraps) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep.flac", "precious");
  // Three traps: a folder link that leads out, a link in the place of a song, and a link into the
  // music.
  fs::create_symlink(outside, root_ / "out");
  fs::create_symlink(outside / "keep.flac", root_ / "song.flac");
  fs::create_symlink(music_, root_ / "music");

  // A file below a link that leads out, and a file that is a link.
  EXPECT_EQ(reason_of(cache_->check_path(root_ / "out/keep.flac").error()), reason::leads_outside);
  EXPECT_EQ(reason_of(cache_->check_path(root_ / "song.flac").error()), reason::is_link);
  EXPECT_EQ(reason_of(cache_->check_path(root_ / "music/x.flac").error()), reason::leads_outside);
  EXPECT_EQ(reason_of(cache_->file_path(root_ / "out/new/x.flac").error()), reason::leads_outside);
  EXPECT_EQ(reason_of(cache_->file_path(root_ / "song.flac").error()), reason::is_link);

  // Nothing is created, written, touched or deleted through them.
  EXPECT_EQ(reason_of(cache_->create_part(root_ / "out/new/x.flac").error()), reason::leads_outside);
  // Refusing is not enough: the check must come before the parent folders are made, or "new" would
  // appear outside the cache.
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_EQ(reason_of(cache_->create_part(root_ / "out/keep.flac").error()), reason::leads_outside);
  EXPECT_FALSE(fs::exists(outside / "keep.flac.part"));
  EXPECT_FALSE(cache_->touch(root_ / "song.flac").has_value());
  // All zeros although the root holds three links: links are neither counted nor removed, and
  // nothing behind them is visited.
  EXPECT_EQ(cache_->clear({}), (TrimReport{0, 0, 0}));
  EXPECT_EQ(read_file(outside / "keep.flac"), "precious");

  // A link to a large folder elsewhere adds nothing to the size.
  write_file(outside / "big.bin", std::string(100000, 'b'));
  make_file(root_ / "a.flac", 10, 1);
  // Just the 10 bytes of "a.flac". The 100,000 and the 8 bytes reachable through the links do not
  // count.
  EXPECT_EQ(cache_->total_size(), 10u);
}

TEST_F(SongCacheTest, FilePathOfASongNotYetDownloaded) {
  const auto got = cache_->file_path(root_ / "Artist/Album/01.flac");
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  EXPECT_EQ(*got, root_ / "Artist/Album/01.flac");
  // `file_path` only answers where a song would go; the folders are made later by `create_part`.
  EXPECT_FALSE(fs::exists(root_ / "Artist"));
  EXPECT_EQ(reason_of(cache_->file_path(music_ / "x.flac").error()), reason::outside);
}

TEST(SongCacheFresh, AFolderNotMadeYetTakesItsFirstSong) {
  TempDir tmp;
  // An empty list of music folders is allowed, and the folder need not exist yet. `create_part`
  // below makes it together with "Album".
  auto cache = validate_folder(tmp / "cache/server/new", {});
  ASSERT_TRUE(cache.has_value());
  const fs::path song = tmp / "cache/server/new/Album/01.flac";
  ASSERT_TRUE(cache->file_path(song).has_value());
  auto part = cache->create_part(song);
  ASSERT_TRUE(part.has_value()) << to_string(part.error());
  ASSERT_TRUE(cache->commit_part(std::move(*part)).has_value());
  EXPECT_TRUE(fs::is_regular_file(song));
}

TEST_F(SongCacheTest, PartFilesCommitAndDiscard) {
  const fs::path song = root_ / "Album/01.flac";
  auto part = cache_->create_part(song);
  ASSERT_TRUE(part.has_value()) << to_string(part.error());
  EXPECT_EQ(part->part_path(), root_ / "Album/01.flac.part");
  EXPECT_TRUE(fs::is_regular_file(part->part_path()));
  // `write` returns something that is false on success, the opposite of the `has_value` results
  // around it.
  EXPECT_FALSE(part->write(std::string_view("new")));
  // An old song is put in the final place while the download is under way, so the commit has to
  // replace an ordinary file.
  write_file(song, "old");
  ASSERT_TRUE(cache_->commit_part(std::move(*part)).has_value());
  EXPECT_EQ(read_file(song), "new");
  EXPECT_FALSE(fs::exists(root_ / "Album/01.flac.part"));

  auto again = cache_->create_part(song);
  ASSERT_TRUE(again.has_value());
  cache_->discard_part(std::move(*again));
  EXPECT_FALSE(fs::exists(root_ / "Album/01.flac.part"));
  EXPECT_EQ(read_file(song), "new");

  // A link planted in the final place is not replaced by the commit.
  auto third = cache_->create_part(root_ / "Album/02.flac");
  ASSERT_TRUE(third.has_value());
  // The target of this link does not exist. A check that follows links would find nothing there
  // and go ahead, so the place itself has to be examined without following.
  fs::create_symlink(tmp_ / "elsewhere", root_ / "Album/02.flac");
  const auto refused = cache_->commit_part(std::move(*third));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, reason::is_link);
  // A refused commit leaves the ".part" file behind, unlike `discard_part`; trimming picks up such
  // leftovers first.
  EXPECT_TRUE(fs::exists(root_ / "Album/02.flac.part"));
}

// What the cache cannot hold is refused by its text, before one folder is
// made or resolved.
TEST_F(SongCacheTest, PathsTooDeepOrTooLongAreRefusedBeforeAnyFolderIsMade) {
  std::string levels;
  // One level fewer than the limit, because the file name counts as a level too: `max_levels` - 1
  // folders and "x.flac" reach it exactly.
  for (std::size_t i = 1; i < max_levels; ++i) levels += "d/";
  std::string deep;
  // Also about 6,000 bytes long, so both limits are broken. The depth is the reason expected,
  // which means it is tested before the length.
  for (int i = 0; i < 3000; ++i) deep += "a/";
  const std::string long_name(200, 'n');
  std::string long_path;
  // 21 names of 200 bytes and their slashes make 4,221 bytes, more than the 4,096 of a Linux path.
  // Each name alone is within the usual limit of 255, so only the total is at fault.
  for (int i = 0; i < 21; ++i) long_path += long_name + "/";
  struct Row {
    const char* name;
    std::string relative;
    std::optional<std::string_view> refused;
  };
  const Row rows[] = {
      {"as deep as it may be", levels + "x.flac", std::nullopt},
      {"one level more", levels + "d/x.flac", reason::too_deep},
      {"3,000 levels", deep + "x.flac", reason::too_deep},
      {"few levels, too long", long_path + "x.flac", reason::too_long},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = root_ / row.relative;
    EXPECT_EQ(unfit_path(root_, row.relative), row.refused);
    auto file = cache_->file_path(path);
    auto part = cache_->create_part(path);
    if (!row.refused) {
      EXPECT_TRUE(file.has_value());
      ASSERT_TRUE(part.has_value()) << to_string(part.error());
      // Discarding removes the whole chain of folders made for this row, which the check for an
      // empty root at the end depends on.
      cache_->discard_part(std::move(*part));
      continue;
    }
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(reason_of(file.error()), *row.refused);
    ASSERT_FALSE(part.has_value());
    EXPECT_EQ(reason_of(part.error()), *row.refused);
  }
  // Neither the refusals nor the discard left a folder.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(SongCacheTest, AFailedDownloadTakesItsFoldersAlong) {
  fs::create_directories(root_ / "Artist");
  make_file(root_ / "Artist/other.flac", 10, 1);

  // Discarded: the folders it made go, the one that was there stays.
  auto part = cache_->create_part(root_ / "Artist/Album/CD1/01.flac");
  ASSERT_TRUE(part.has_value()) << to_string(part.error());
  EXPECT_TRUE(fs::is_directory(root_ / "Artist/Album/CD1"));
  cache_->discard_part(std::move(*part));
  EXPECT_FALSE(fs::exists(root_ / "Artist/Album"));
  EXPECT_TRUE(fs::exists(root_ / "Artist/other.flac"));

  // A folder that filled meanwhile stays.
  part = cache_->create_part(root_ / "Artist/Album/CD1/01.flac");
  ASSERT_TRUE(part.has_value());
  // Placed one level above the download, so that "CD1" is empty when the part goes and "Album" is
  // not.
  make_file(root_ / "Artist/Album/cover.jpg", 10, 1);
  cache_->discard_part(std::move(*part));
  EXPECT_FALSE(fs::exists(root_ / "Artist/Album/CD1"));
  EXPECT_TRUE(fs::exists(root_ / "Artist/Album/cover.jpg"));
  // Clears the way for the next case, which must make "Album" itself to show that it also takes it
  // away again.
  fs::remove_all(root_ / "Artist/Album");

  // A ".part" name the system refuses fails after the folders were made.
  const std::string name(NAME_MAX, 'x');
  auto refused = cache_->create_part(root_ / "Artist/Album/CD1" / name);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CacheErrorKind::Io);
  EXPECT_FALSE(fs::exists(root_ / "Artist/Album"));
  EXPECT_TRUE(fs::exists(root_ / "Artist/other.flac"));

  // A committed download keeps them.
  part = cache_->create_part(root_ / "Artist/Album/01.flac");
  ASSERT_TRUE(part.has_value());
  ASSERT_TRUE(cache_->commit_part(std::move(*part)));
  EXPECT_TRUE(fs::exists(root_ / "Artist/Album/01.flac"));
}

TEST_F(SongCacheTest, TouchMakesAFileRecent) {
  make_file(root_ / "a.flac", 10, 1);
  ASSERT_TRUE(cache_->touch(root_ / "a.flac").has_value());
  const auto files = list_files(root_);
  ASSERT_EQ(files.size(), 1u);
  // The file started with a time one second after the epoch, so a value within the last minute can
  // only come from `touch`.
  EXPECT_GT(files[0].modified, std::chrono::system_clock::now() - std::chrono::minutes(1));
  // A file that is not there is an error of kind `Io`; `touch` does not report success for it.
  EXPECT_EQ(cache_->touch(root_ / "missing.flac").error().kind, CacheErrorKind::Io);
}

TEST_F(SongCacheTest, TrimOldestFirstSparingKeptFiles) {
  make_file(root_ / "t1.flac", 300, 1);
  make_file(root_ / "t2.flac", 300, 2);
  make_file(root_ / "t3.flac", 300, 3);
  // 900 bytes against a limit of 500: removing "t1" leaves 600, still too much, and removing "t2"
  // leaves 300, where it stops.
  EXPECT_EQ(cache_->trim(500, {}), (TrimReport{2, 600, 300}));
  EXPECT_EQ(remaining(), (std::vector<fs::path>{"t3.flac"}));

  make_file(root_ / "t1.flac", 300, 1);
  make_file(root_ / "t2.flac", 300, 2);
  // The extra "./" shows that kept files are matched by the place they name and not letter by
  // letter.
  const std::vector<fs::path> keep{root_ / "./t1.flac"};
  // "t1" is the oldest but kept, so "t2" and then "t3" go, although "t3" is the newest. The kept
  // 300 bytes count towards the total.
  EXPECT_EQ(cache_->trim(500, keep), (TrimReport{2, 600, 300}));
  EXPECT_EQ(remaining(), (std::vector<fs::path>{"t1.flac"}));
}

TEST_F(SongCacheTest, TrimTakesPartFilesFirstAndNeverCovers) {
  make_file(root_ / "A/old.flac", 100, 1);
  make_file(root_ / "A/x.flac.part", 100, 30);
  make_file(root_ / "A/cover.jpg", 100, 0);
  make_file(root_ / "A/cover.part", 100, 40);
  make_file(root_ / "cover.png", 100, 0);
  // Five files of 100 bytes are one too many for 400. The part goes although its time of 30 is
  // later than the 1 of "old.flac", because unfinished downloads come before age.
  EXPECT_EQ(cache_->trim(400, {}), (TrimReport{1, 100, 400}));
  EXPECT_FALSE(fs::exists(root_ / "A/x.flac.part"));
  // "cover.part" is the newest file of all and still goes before "old.flac": its ending makes it a
  // part, whatever the name in front says.
  EXPECT_EQ(cache_->trim(300, {}), (TrimReport{1, 100, 300}));
  EXPECT_FALSE(fs::exists(root_ / "A/cover.part"));
  // Clearing leaves only the covers; the root and their folder stay.
  EXPECT_EQ(cache_->clear({}), (TrimReport{1, 100, 200}));
  EXPECT_EQ(remaining(), (std::vector<fs::path>{"A/cover.jpg", "cover.png"}));
}

TEST_F(SongCacheTest, EmptiedFoldersGoButNotTheRoot) {
  make_file(root_ / "A/B/song.flac", 10, 1);
  fs::create_directories(root_ / "A/C");
  make_file(root_ / "A/C/other.flac", 10, 2);
  // "A/B" is empty after its song is removed and goes with it. "A" stays because "A/C" still holds
  // the kept file.
  EXPECT_EQ(cache_->clear(std::vector<fs::path>{root_ / "A/C/other.flac"}), (TrimReport{1, 10, 10}));
  EXPECT_FALSE(fs::exists(root_ / "A/B"));
  EXPECT_TRUE(fs::exists(root_ / "A/C"));
  // With nothing kept, "A/C" empties and then "A" as well. The removal climbs through emptied
  // parents and stops below the root, which later downloads need.
  EXPECT_EQ(cache_->clear({}), (TrimReport{1, 10, 0}));
  EXPECT_FALSE(fs::exists(root_ / "A"));
  EXPECT_TRUE(fs::is_directory(root_));
}

}  // namespace
}  // namespace tavro_core::cache
