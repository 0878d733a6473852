#include "base/files.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Set only in a forked child: it dies the moment the write reaches its rename.
std::atomic<bool> g_die_at_rename{false};
// While set, every write(2) of some bytes accepts none of them.
std::atomic<bool> g_writes_accept_nothing{false};

}  // namespace

// Link-time stand-in for rename(3): a definition in the test program wins
// over the C library's for every caller in it, so a child can be killed
// exactly between writing the temporary file and renaming it.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (g_die_at_rename.load()) ::kill(::getpid(), SIGKILL);
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

// The same for write(2), so that a write taking no bytes can be staged.
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  if (count > 0 && g_writes_accept_nothing.load()) return 0;
  return ::syscall(SYS_write, fd, buffer, count);
}

namespace tavro_core::files {
namespace {

using tavro_test::read_file;
using tavro_test::TempDir;
using tavro_test::write_file;

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  TempDir temp_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, WritesCreateTheFolderChainAndReplaceWholeFiles) {
  struct Row {
    const char* name;
    std::string before;  // empty: no file before
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"a new file", "", "hello\n"},
      {"an existing file is replaced", "an older and longer text\n", "new\n"},
      {"no bytes give an empty file", "old\n", ""},
      {"a large file", "", std::string(3 << 20, 'x')},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto folder = temp_.path() / std::to_string(n++) / "a" / "b";
    const auto target = folder / "config.toml";
    if (!row.before.empty()) write_file(target, row.before);

    ASSERT_FALSE(write_atomically(target, row.bytes));
    EXPECT_EQ(read_file(target), row.bytes);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"}) << "no temporary file is left";
  }
}

TEST_F(FilesTest, ModesOfFileAndFoldersFollowTheOptions) {
  const auto target = temp_.path() / "secret" / "deeper" / "keys.toml";
  ASSERT_FALSE(write_atomically(target, "k = 1\n", {.mode = 0600, .folder_mode = 0700}));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(mode_of(target.parent_path().parent_path()), 0700u);

  const auto plain = temp_.path() / "plain" / "config.toml";
  ASSERT_FALSE(write_atomically(plain, "x = 1\n"));
  EXPECT_EQ(mode_of(plain), 0644u);
  EXPECT_EQ(mode_of(plain.parent_path()), 0755u);
}

TEST_F(FilesTest, APathWithoutFolderIsWrittenInTheCurrentFolder) {
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(temp_.path());
  const auto error = write_atomically("plain.m3u8", "#EXTM3U\n");
  std::filesystem::current_path(old_cwd);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(read_file(temp_ / "plain.m3u8"), "#EXTM3U\n");
}

TEST_F(FilesTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  // The target is a folder: the rename fails, the folder and its file stay.
  const auto folder_target = temp_.path() / "is_a_folder";
  write_file(folder_target / "inside", "keep");
  auto error = write_atomically(folder_target, "new");
  EXPECT_EQ(error, std::errc::is_a_directory) << error.message();
  EXPECT_EQ(read_file(folder_target / "inside"), "keep");
  EXPECT_EQ(names_in(temp_.path()), std::vector<std::string>{"is_a_folder"});

  // A file stands where a folder must be made: nothing is written at all.
  write_file(temp_ / "blocker", "file");
  error = write_atomically(temp_.path() / "blocker" / "sub" / "config.toml", "new");
  EXPECT_TRUE(error);
  EXPECT_EQ(read_file(temp_ / "blocker"), "file");
}

TEST_F(FilesTest, AnExistingTemporaryFileIsNeitherReusedNorFollowed) {
  const auto target = temp_.path() / "state.toml";
  write_file(target, "old\n");
  // "<name>.tmp" may be another writer's file in progress, or a link planted
  // to make us write elsewhere; either way it must stay as it is.
  write_file(temp_ / "state.toml.tmp", "another writer's half\n");
  write_file(temp_ / "victim", "untouched\n");
  const auto linked = temp_.path() / "linked.toml";
  std::filesystem::create_symlink(temp_ / "victim", temp_.path() / "linked.toml.tmp");

  ASSERT_FALSE(write_atomically(target, "new\n"));
  ASSERT_FALSE(write_atomically(linked, "through the link?\n"));

  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_EQ(read_file(temp_ / "state.toml.tmp"), "another writer's half\n");
  EXPECT_EQ(read_file(temp_ / "victim"), "untouched\n");
  EXPECT_EQ(read_file(linked), "through the link?\n");
  EXPECT_FALSE(std::filesystem::is_symlink(linked));
  EXPECT_EQ(names_in(temp_.path()),
            (std::vector<std::string>{"linked.toml", "linked.toml.tmp", "state.toml", "state.toml.tmp", "victim"}));
}

TEST_F(FilesTest, AWriterKilledBeforeTheRenameLeavesTheOldFileIntact) {
  const auto target = temp_.path() / "config.toml";
  write_file(target, "version = 1\n");
  const std::string next(1 << 20, 'n');

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_die_at_rename = true;
    (void)write_atomically(target, next);
    ::_exit(0);  // reached only if the rename was never attempted
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not die at the rename";

  EXPECT_EQ(read_file(target), "version = 1\n");
  // What the crash leaves is the whole new text in the temporary file only.
  EXPECT_EQ(read_file(temp_ / "config.toml.tmp"), next);

  // The next write does not trip over the leftover.
  ASSERT_FALSE(write_atomically(target, "version = 2\n"));
  EXPECT_EQ(read_file(target), "version = 2\n");
}

TEST_F(FilesTest, TwoWritersOfOnePathNeverMixTheirBytes) {
  const auto target = temp_.path() / "favorites.toml";
  const std::string a(128 << 10, 'a');
  const std::string b(96 << 10, 'b');
  ASSERT_FALSE(write_atomically(target, a));

  std::atomic<int> failures{0};
  auto writer = [&](const std::string& bytes) {
    for (int i = 0; i < 20; ++i) {
      if (write_atomically(target, bytes)) ++failures;
    }
  };
  std::thread first(writer, std::cref(a));
  std::thread second(writer, std::cref(b));
  int mixed = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string seen = read_file(target);
    if (seen != a && seen != b) ++mixed;
  }
  first.join();
  second.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mixed, 0);
  const std::string last = read_file(target);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(names_in(temp_.path()), std::vector<std::string>{"favorites.toml"});
}

TEST_F(FilesTest, AWriteThatTakesNothingEndsWithItsOwnError) {
  const auto target = temp_.path() / "config.toml";
  write_file(target, "old\n");
  // Without its own check the write loop would go round for ever here.
  g_writes_accept_nothing = true;
  const auto error = write_atomically(target, "new\n");
  g_writes_accept_nothing = false;
  EXPECT_EQ(error, FileErrc::write_zero);
  EXPECT_EQ(error.message(), "failed to write whole buffer");
  EXPECT_EQ(read_file(target), "old\n");
  EXPECT_EQ(names_in(temp_.path()), std::vector<std::string>{"config.toml"});
}

TEST(FileErrors, AWriteThatTakesNothingHasItsOwnText) {
  const std::error_code error = FileErrc::write_zero;
  EXPECT_EQ(error.message(), "failed to write whole buffer");
  EXPECT_NE(error, std::errc::io_error);
}

}  // namespace
}  // namespace tavro_core::files
