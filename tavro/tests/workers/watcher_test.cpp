// The folder watcher on real folders: what it reports to the library
// thread's channel, and which folders it watches at all.

#include "workers_fixture.h"

#include "gui/workers/watcher.h"

#include <linux/magic.h>

#include <fstream>
#include <set>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
namespace gui = tavro::gui;
namespace workers = tavro::gui::workers;
using namespace std::chrono_literals;

class WatcherTest : public ::testing::Test {
 protected:
  // Builds the library thread's watcher over `roots`, reporting into rx_.
  void watch(std::vector<fs::path> roots) {
    auto [tx, rx] = tavro_core::base::channel<gui::LibraryRequest>();
    rx_ = std::move(rx);
    watcher_ = workers::build_watcher(roots, tx);
  }

  // The folders reported within `limit`, each once, after which `quiet`
  // passed without a report.
  std::set<fs::path> reported(std::chrono::milliseconds limit = 5s, std::chrono::milliseconds quiet = 300ms) {
    std::set<fs::path> out;
    auto first = rx_.recv_for(limit);
    if (!first) return out;
    out.insert(std::get<gui::library::FolderChanged>(*first).root);
    while (auto more = rx_.recv_for(quiet)) out.insert(std::get<gui::library::FolderChanged>(*more).root);
    return out;
  }

  static void write(const fs::path& file, const std::string& text = "data") {
    std::ofstream(file, std::ios::binary) << text;
  }

  TempDir tmp_;
  tavro_core::base::Receiver<gui::LibraryRequest> rx_;
  std::unique_ptr<workers::FolderWatcher> watcher_;
};

TEST_F(WatcherTest, AFileSavedThreeFoldersDownReportsItsRoot) {
  const fs::path root = tmp_ / "music";
  fs::create_directories(root / "a/b/c");
  watch({root});
  ASSERT_TRUE(watcher_);
  EXPECT_EQ(watcher_->watch_count(), 4u);
  write(root / "a/b/c/song.flac");
  EXPECT_EQ(reported(), std::set<fs::path>{root});
}

TEST_F(WatcherTest, ReadingAFileReportsNothing) {
  const fs::path root = tmp_ / "music";
  fs::create_directories(root / "a");
  write(root / "a/song.flac", "some bytes");
  watch({root});
  ASSERT_TRUE(watcher_);
  std::string text;
  std::ifstream(root / "a/song.flac") >> text;
  EXPECT_EQ(text, "some");
  (void)fs::directory_iterator(root / "a");
  EXPECT_TRUE(reported(500ms).empty());
}

TEST_F(WatcherTest, NestedRootsBothReport) {
  const fs::path outer = tmp_ / "music";
  const fs::path inner = outer / "inner";
  fs::create_directories(inner / "deep");
  watch({outer, inner});
  ASSERT_TRUE(watcher_);
  write(inner / "deep/song.flac");
  EXPECT_EQ(reported(), (std::set<fs::path>{outer, inner}));
  // A change beside the inner root reports only the outer one.
  write(outer / "song.flac");
  EXPECT_EQ(reported(), std::set<fs::path>{outer});
}

TEST_F(WatcherTest, ANewFolderIsReportedAndThenWatched) {
  const fs::path root = tmp_ / "music";
  fs::create_directories(root);
  watch({root});
  ASSERT_TRUE(watcher_);
  // A folder with a file copied in at once: its creation is reported even
  // when the file came before the folder's watch did.
  fs::create_directories(root / "album/disc 1");
  write(root / "album/disc 1/song.flac");
  EXPECT_EQ(reported(), std::set<fs::path>{root});
  EXPECT_EQ(watcher_->watch_count(), 3u);
  write(root / "album/disc 1/second.flac");
  EXPECT_EQ(reported(), std::set<fs::path>{root});

  // Moved within the tree it stays watched under its new name; moved out it
  // is watched no more.
  fs::rename(root / "album", root / "renamed");
  EXPECT_EQ(reported(), std::set<fs::path>{root});
  write(root / "renamed/disc 1/third.flac");
  EXPECT_EQ(reported(), std::set<fs::path>{root});
  fs::rename(root / "renamed", tmp_ / "away");
  EXPECT_EQ(reported(), std::set<fs::path>{root});
  EXPECT_EQ(watcher_->watch_count(), 1u);
  write(tmp_ / "away/disc 1/fourth.flac");
  EXPECT_TRUE(reported(500ms).empty());
}

TEST_F(WatcherTest, ALinkedFolderIsWatchedOnce) {
  const fs::path root = tmp_ / "music";
  fs::create_directories(root / "album");
  fs::create_directories(tmp_ / "elsewhere/disc");
  fs::create_directory_symlink(tmp_ / "elsewhere", root / "linked");
  fs::create_directory_symlink(root / "album", root / "again");
  watch({root});
  ASSERT_TRUE(watcher_);
  EXPECT_EQ(watcher_->watch_count(), 4u);  // music, album, linked, linked/disc
  write(tmp_ / "elsewhere/disc/song.flac");
  EXPECT_EQ(reported(), std::set<fs::path>{root});
  // A link made later is followed as well.
  fs::create_directories(tmp_ / "later");
  fs::create_directory_symlink(tmp_ / "later", root / "later");
  EXPECT_EQ(reported(), std::set<fs::path>{root});
  EXPECT_EQ(watcher_->watch_count(), 5u);
}

TEST_F(WatcherTest, MissingRootsAndFilesAreNotWatched) {
  write(tmp_ / "file.flac");
  watch({tmp_ / "missing", tmp_ / "file.flac"});
  EXPECT_FALSE(watcher_);
  // Among folders that exist, only those are kept.
  fs::create_directories(tmp_ / "music");
  EXPECT_EQ(workers::watchable_folders({tmp_ / "missing", tmp_ / "music", tmp_ / "file.flac"}),
            std::vector<fs::path>{tmp_ / "music"});
}

TEST_F(WatcherTest, HiddenFoldersAreNotWatched) {
  const fs::path root = tmp_ / "music";
  fs::create_directories(root / ".cache/x");
  fs::create_directories(root / "album");
  watch({root});
  ASSERT_TRUE(watcher_);
  EXPECT_EQ(watcher_->watch_count(), 2u);
}

TEST(WatcherRules, NetworkFileSystemsAreNotWatched) {
  for (const std::int64_t type : {std::int64_t{NFS_SUPER_MAGIC}, std::int64_t{SMB_SUPER_MAGIC}, std::int64_t{0xFF534D42},
                                  std::int64_t{0xFE534D42}, std::int64_t{0x00C36400}, std::int64_t{AFS_SUPER_MAGIC},
                                  std::int64_t{V9FS_MAGIC}}) {
    EXPECT_TRUE(workers::is_network_file_system(type)) << std::hex << type;
  }
  for (const std::int64_t type : {std::int64_t{EXT4_SUPER_MAGIC}, std::int64_t{TMPFS_MAGIC},
                                  std::int64_t{BTRFS_SUPER_MAGIC}, std::int64_t{0x58465342} /* XFS */}) {
    EXPECT_FALSE(workers::is_network_file_system(type)) << std::hex << type;
  }
}

TEST(WatcherRules, AFullWatchTableSaysWhatToRaise) {
  EXPECT_EQ(workers::watch_error_text(ENOSPC),
            "the system's limit of folder watches is reached (raise fs.inotify.max_user_watches)");
  EXPECT_EQ(workers::watch_error_text(EACCES), "Permission denied");
}

TEST(WatcherRules, TheCallbackSkipsErrorsAndAccessAndReportsEachFolderOnce) {
  auto [tx, rx] = tavro_core::base::channel<gui::LibraryRequest>();
  const auto callback = workers::watch_callback(tx, {"/m", "/m/in", "/other"});
  callback(std::unexpected(std::string("failed")));
  callback(workers::WatchEvent{workers::WatchEvent::Kind::Access, {"/m/in/a.flac"}});
  EXPECT_FALSE(rx.try_recv());
  callback(workers::WatchEvent{workers::WatchEvent::Kind::Modify, {"/m/in/a.flac", "/m/in/b.flac", "/m/x"}});
  std::vector<fs::path> got;
  while (auto r = rx.try_recv()) got.push_back(std::get<gui::library::FolderChanged>(*r).root);
  EXPECT_EQ(got, (std::vector<fs::path>{"/m", "/m/in"}));
}

}  // namespace
}  // namespace tavro_test
