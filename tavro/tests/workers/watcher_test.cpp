// The folder watcher on real folders: what it reports to the library
// thread's channel, and which folders it watches at all.

#include "workers_fixture.h"

#include "gui/workers/watcher.h"

#include <linux/magic.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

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

TEST_F(WatcherTest, MissingRootsAndFilesAreAwaitedNotWatched) {
  write(tmp_ / "file.flac");
  watch({tmp_ / "missing", tmp_ / "file.flac"});
  ASSERT_TRUE(watcher_);
  EXPECT_EQ(watcher_->watch_count(), 0u);
  EXPECT_TRUE(watcher_->awaits_roots());
  EXPECT_TRUE(watcher_->watch_missing_roots().empty());
  EXPECT_TRUE(reported(300ms).empty());
  // Among folders that exist, only those are watched now.
  fs::create_directories(tmp_ / "music");
  EXPECT_EQ(workers::watchable_folders({tmp_ / "missing", tmp_ / "music", tmp_ / "file.flac"}),
            std::vector<fs::path>{tmp_ / "music"});
}

// A drive mounted after the start: its folder is watched once it is there,
// and what it held already is the owner's to scan.
TEST_F(WatcherTest, ARootThatAppearsIsWatched) {
  const fs::path root = tmp_ / "music";
  watch({root});
  ASSERT_TRUE(watcher_);
  fs::create_directories(root / "album");
  write(root / "album/first.flac");
  EXPECT_EQ(watcher_->watch_missing_roots(), std::vector<fs::path>{root});
  EXPECT_FALSE(watcher_->awaits_roots());
  EXPECT_EQ(watcher_->watch_count(), 2u);
  write(root / "album/second.flac");
  EXPECT_EQ(reported(), std::set<fs::path>{root});
}

// `mv music music.old; mkdir music`, or the folder deleted and made anew:
// the new folder is the root, and the old one, wherever it went, is not.
TEST_F(WatcherTest, AReplacedRootIsWatchedAgain) {
  const struct {
    const char* name;
    bool moved;
  } ways[] = {{"moved away", true}, {"deleted", false}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const fs::path root = tmp_ / "music";
    const fs::path old = tmp_ / "music.old";
    fs::create_directories(root / "album");
    watch({root});
    ASSERT_TRUE(watcher_);
    if (way.moved) fs::rename(root, old);
    else fs::remove_all(root);
    EXPECT_EQ(reported(), std::set<fs::path>{root});
    fs::create_directories(root);
    (void)watcher_->watch_missing_roots();  // when the watcher saw the root go before it came back
    EXPECT_FALSE(watcher_->awaits_roots());
    if (way.moved) {
      write(old / "album/old.flac");
      EXPECT_TRUE(reported(500ms).empty());
    }
    write(root / "new.flac");
    EXPECT_EQ(reported(), std::set<fs::path>{root});
    watcher_.reset();
    fs::remove_all(root);
    fs::remove_all(old);
  }
}

// Events lost to a full queue: the trees are walked again, so folders made
// meanwhile, whose creation nobody heard of, are watched from then on.
TEST_F(WatcherTest, FoldersMadeWhileEventsWereLostAreWatched) {
  long limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit > 200000) GTEST_SKIP() << "a queue of " << limit << " events takes too many files to fill";
  const fs::path root = tmp_ / "music";
  fs::create_directories(root / "flood");

  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;
  std::vector<fs::path> paths;
  auto made = workers::FolderWatcher::create([&](const workers::WatchNotice& notice) {
    std::unique_lock lock(mutex);
    if (!entered) {
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    if (notice) paths.insert(paths.end(), notice->paths.begin(), notice->paths.end());
    changed.notify_all();
  });
  ASSERT_TRUE(made) << made.error();
  auto watcher = std::make_unique<workers::FolderWatcher>(std::move(*made));
  // However the test ends, the watcher's thread is let go before it is joined.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& released;
    ~Release() {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
  } release{mutex, changed, released};
  ASSERT_TRUE(watcher->watch(root));
  EXPECT_EQ(watcher->watch_count(), 2u);

  // The watcher's thread is held in its callback while the queue overflows
  // (three events a file) and new folders come.
  write(root / "first.flac");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
  }
  for (long i = 0; i < limit / 2 + 100; ++i) write(root / "flood" / std::to_string(i));
  fs::create_directories(root / "late/a/b");
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (watcher->watch_count() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(watcher->watch_count(), 5u);  // music, flood, late, late/a, late/a/b

  const fs::path song = root / "late/a/b/song.flac";
  write(song);
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return std::find(paths.begin(), paths.end(), song) != paths.end(); }));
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
