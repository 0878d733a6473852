#include "settings/persist.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro_core::persist {
namespace {

using tavro_test::read_file;
using tavro_test::ScopedEnv;
using tavro_test::TempDir;
using tavro_test::write_file;

// A home folder of its own, with every XDG variable unset.
class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      env_.unset(name);
    }
    home_ = temp_.path() / "home";
    std::filesystem::create_directories(home_);
    env_.set("HOME", home_.string());
  }

  TempDir temp_;
  ScopedEnv env_;
  std::filesystem::path home_;
};

TEST_F(PersistTest, PathsOfTheDesktopFiles) {
  EXPECT_EQ(prefs_path(), home_ / ".config/tavro/config.toml");
  EXPECT_EQ(session_path(), home_ / ".local/state/tavro/state.toml");
  EXPECT_EQ(cache_folder(), home_ / ".cache/tavro");

  env_.set("XDG_CONFIG_HOME", "/c");
  env_.set("XDG_STATE_HOME", "/s");
  env_.set("XDG_CACHE_HOME", "/k");
  EXPECT_EQ(prefs_path(), std::filesystem::path("/c/tavro/config.toml"));
  EXPECT_EQ(session_path(), std::filesystem::path("/s/tavro/state.toml"));
  EXPECT_EQ(cache_folder(), std::filesystem::path("/k/tavro"));

  // Asking creates nothing.
  EXPECT_TRUE(std::filesystem::is_empty(home_));

  env_.unset("HOME");
  EXPECT_EQ(prefs_path(), std::nullopt);
  EXPECT_EQ(session_path(), std::nullopt);
  EXPECT_EQ(cache_folder(), std::nullopt);
  EXPECT_EQ(default_music_folder(), std::nullopt);
}

TEST_F(PersistTest, DefaultMusicFolder) {
  struct Row {
    const char* name;
    std::string user_dirs;  // text of user-dirs.dirs; empty: no file
    const char* make;       // what to make at ~/Music: "", "folder", "file", "link"
    std::optional<std::string> expected;  // below home, or absolute
  };
  const std::vector<Row> rows = {
      {"nothing at all", "", "", std::nullopt},
      {"~/Music is a folder", "", "folder", "Music"},
      {"~/Music is a file", "", "file", std::nullopt},
      {"~/Music is a link to a folder", "", "link", "Music"},
      {"the named folder need not exist", "XDG_MUSIC_DIR=\"$HOME/Nowhere\"\n", "folder", "Nowhere"},
      {"an absolute named folder", "XDG_MUSIC_DIR=\"/srv/music\"\n", "", "/srv/music"},
      {"a malformed line falls back to ~/Music", "XDG_MUSIC_DIR=Music\n", "folder", "Music"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    if (!row.user_dirs.empty()) write_file(home_ / ".config/user-dirs.dirs", row.user_dirs);
    const std::string make = row.make;
    if (make == "folder") std::filesystem::create_directory(home_ / "Music");
    if (make == "file") write_file(home_ / "Music", "");
    if (make == "link") {
      std::filesystem::create_directory(home_ / "Elsewhere");
      std::filesystem::create_directory_symlink(home_ / "Elsewhere", home_ / "Music");
    }

    const auto music = default_music_folder();
    ASSERT_EQ(music.has_value(), row.expected.has_value());
    if (music) {
      EXPECT_EQ(*music, home_ / *row.expected);  // an absolute right side replaces home_
    }
  }
}

TEST_F(PersistTest, WriteAtomicallyReportsTheFirstErrorAndLeavesTheTarget) {
  const auto target = temp_.path() / "deep" / "er" / "config.toml";
  ASSERT_TRUE(write_atomically(target, "a = 1\n"));
  EXPECT_EQ(read_file(target), "a = 1\n");

  const auto folder = temp_.path() / "taken";
  write_file(folder / "keep", "keep");
  const auto result = write_atomically(folder, "b = 2\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Is a directory");
  EXPECT_EQ(read_file(folder / "keep"), "keep");
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "taken.tmp"));
}

TEST_F(PersistTest, MoveAsideNumbersEveryCopyAndKeepsTheTenNewest) {
  const auto config = temp_.path() / "config.toml";
  const auto aside = [&](int n) {
    return temp_.path() / (n == 0 ? std::string("config.toml.bad") : "config.toml.bad." + std::to_string(n));
  };

  // Never over an earlier copy: the first is ".bad", then ".bad.1" …
  for (int n = 0; n < 12; ++n) {
    SCOPED_TRACE(n);
    const std::string text = "broken " + std::to_string(n);
    write_file(config, text);
    const auto notice = move_aside(config, "expected `=`");
    EXPECT_EQ(notice, (ResetNotice{"expected `=`", aside(n)}));
    EXPECT_FALSE(std::filesystem::exists(config));
    EXPECT_EQ(read_file(aside(n)), text);
  }
  // The ten newest stay, each with its own bytes.
  EXPECT_FALSE(std::filesystem::exists(aside(0)));
  EXPECT_FALSE(std::filesystem::exists(aside(1)));
  for (int n = 2; n < 12; ++n) EXPECT_EQ(read_file(aside(n)), "broken " + std::to_string(n)) << n;

  // A name in the way that is no copy of this file ("config.toml.bad.x") is
  // neither counted nor removed; a folder at ".bad" only takes its number.
  const auto state = temp_.path() / "state.toml";
  write_file(temp_.path() / "state.toml.bad" / "inside", "");
  write_file(temp_.path() / "state.toml.bad.x", "other");
  write_file(state, "broken");
  EXPECT_EQ(move_aside(state, "not UTF-8"), (ResetNotice{"not UTF-8", temp_.path() / "state.toml.bad.1"}));
  EXPECT_EQ(read_file(temp_.path() / "state.toml.bad.x"), "other");

  // A file whose set-aside name cannot exist stays where it is, and so does
  // a file that is not there.
  const auto longest = temp_.path() / std::string(252, 'n');
  write_file(longest, "broken");
  EXPECT_EQ(move_aside(longest, "bad"), (ResetNotice{"bad", std::nullopt}));
  EXPECT_EQ(read_file(longest), "broken");
  EXPECT_EQ(move_aside(temp_.path() / "missing.toml", "gone"), (ResetNotice{"gone", std::nullopt}));
}

TEST_F(PersistTest, AnOldSessionMovesToTheStateFolderOnceAndIsNeverLost) {
  namespace fs = std::filesystem;
  EXPECT_EQ(old_session_path(), home_ / ".config/tavro/state.toml");
  const auto old_path = *old_session_path();
  const auto path = *session_path();

  // Only the old one: it moves, folders made on the way.
  write_file(old_path, "volume = 0.25\n");
  EXPECT_FALSE(move_old_session(old_path, path));
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_EQ(read_file(path), "volume = 0.25\n");

  // Once: a new one is never replaced, and the old one stays as it is.
  write_file(old_path, "volume = 0.75\n");
  EXPECT_FALSE(move_old_session(old_path, path));
  EXPECT_EQ(read_file(path), "volume = 0.25\n");
  EXPECT_EQ(read_file(old_path), "volume = 0.75\n");

  // Nothing to move, or not a file: nothing happens.
  fs::remove(old_path);
  EXPECT_FALSE(move_old_session(old_path, path));
  fs::create_directories(old_path);
  EXPECT_FALSE(move_old_session(old_path, path));
  EXPECT_EQ(read_file(path), "volume = 0.25\n");
  fs::remove(old_path);

  // A state folder that cannot be made: an error, the old file in place.
  fs::remove_all(path.parent_path());
  write_file(old_path, "volume = 0.5\n");
  write_file(home_ / "blocked", "");
  EXPECT_TRUE(move_old_session(old_path, home_ / "blocked/tavro/state.toml"));
  EXPECT_EQ(read_file(old_path), "volume = 0.5\n");

  // Across file systems: a copy put in place, then the old one goes.
  char made[] = "/dev/shm/tavro-test-XXXXXX";
  struct stat here {}, there {};
  if (::mkdtemp(made) && ::stat(temp_.path().c_str(), &here) == 0 && ::stat(made, &there) == 0 &&
      here.st_dev != there.st_dev) {
    const auto elsewhere = fs::path(made) / "state/tavro/state.toml";
    EXPECT_FALSE(move_old_session(old_path, elsewhere));
    EXPECT_FALSE(fs::exists(old_path));
    EXPECT_EQ(read_file(elsewhere), "volume = 0.5\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.parent_path()), fs::directory_iterator()), 1);
  }
  std::error_code ec;
  fs::remove_all(made, ec);
}

TEST_F(PersistTest, AnOldSessionThatIsALinkMovesWhatItLeadsTo) {
  namespace fs = std::filesystem;
  const auto old_path = *old_session_path();
  const auto path = *session_path();
  const auto kept = home_ / "dotfiles/state.toml";
  write_file(kept, "volume = 0.25\n");
  fs::create_directories(old_path.parent_path());
  // Relative, as dotfile managers make them: moved as a link it would lead nowhere.
  fs::create_symlink("../../dotfiles/state.toml", old_path);
  EXPECT_FALSE(move_old_session(old_path, path));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path)));
  EXPECT_EQ(read_file(path), "volume = 0.25\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(old_path)));
  EXPECT_EQ(read_file(kept), "volume = 0.25\n");

  // Once: a link beside a new session stays as it is.
  fs::create_symlink(kept, old_path);
  write_file(kept, "volume = 0.75\n");
  EXPECT_FALSE(move_old_session(old_path, path));
  EXPECT_EQ(read_file(path), "volume = 0.25\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(old_path)));

  // A link that leads nowhere is said, and nothing is made.
  fs::remove(path);
  fs::remove(kept);
  EXPECT_EQ(move_old_session(old_path, path), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(old_path)));

  // A link to a folder is no session, as a folder is not.
  fs::create_directories(kept);
  EXPECT_FALSE(move_old_session(old_path, path));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

}  // namespace
}  // namespace tavro_core::persist
