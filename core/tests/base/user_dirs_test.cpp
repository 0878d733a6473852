/*
 * Checks where the program's folders and the user's music folder are looked for. `user_dirs` is
 * driven through environment variables, and `music_dir_from_user_dirs` is given the text of a
 * user-dirs file directly. The last test joins both: the config variable decides which file on
 * disk is read, and HOME decides what the paths in it mean. Every test that calls `user_dirs`
 * first unsets the same list of variables, so the machine's own settings do not leak in.
 */
#include "base/user_dirs.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavro_core::base {
namespace {

using tavro_test::ScopedEnv;
using tavro_test::TempDir;

// XDG_MUSIC_DIR is not in this list. It is a key inside the file, and a test below sets it in the
// environment just to show that it is ignored there.
const std::vector<std::string> kVariables = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                             "XDG_STATE_HOME"};

// HOME is required: an absolute XDG_CONFIG_HOME alone gives no result. Each XDG variable is then
// judged by itself, so a relative "rel/config" falls back to "/h/.config" without affecting the
// others.
TEST(UserDirs, FoldersFollowHomeAndAbsoluteXdgVariables) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;  // anything not listed is unset
    std::optional<std::vector<std::string>> expected;      // config, data, cache, state
  };
  const std::vector<Row> rows = {
      {"no HOME means no folders", {{"XDG_CONFIG_HOME", "/x/config"}}, std::nullopt},
      {"an empty HOME means no folders", {{"HOME", ""}}, std::nullopt},
      {"defaults below HOME",
       {{"HOME", "/h"}},
       std::vector<std::string>{"/h/.config/tavro", "/h/.local/share/tavro", "/h/.cache/tavro",
                                "/h/.local/state/tavro"}},
      {"absolute XDG variables win",
       {{"HOME", "/h"},
        {"XDG_CONFIG_HOME", "/c"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_CACHE_HOME", "/k"},
        {"XDG_STATE_HOME", "/s"}},
       std::vector<std::string>{"/c/tavro", "/d/tavro", "/k/tavro", "/s/tavro"}},
      {"relative and empty XDG variables are ignored",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel/config"}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", "./s"}},
       std::vector<std::string>{"/h/.config/tavro", "/h/.local/share/tavro", "/h/.cache/tavro",
                                "/h/.local/state/tavro"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env;
    // Unset first, then set what the row lists. A variable left over from the row before would
    // otherwise change the result.
    for (const auto& name : kVariables) env.unset(name);
    for (const auto& [name, value] : row.env) env.set(name, value);

    const auto dirs = user_dirs();
    ASSERT_EQ(dirs.has_value(), row.expected.has_value());
    // The assertion above proved that both sides agree, so from here on `row.expected` holds its
    // four paths as well.
    if (!dirs) continue;
    // Every row that expects folders sets HOME to "/h", so the home folder needs no column of its
    // own.
    EXPECT_EQ(dirs->home, "/h");
    EXPECT_EQ(dirs->config, (*row.expected)[0]);
    EXPECT_EQ(dirs->data, (*row.expected)[1]);
    EXPECT_EQ(dirs->cache, (*row.expected)[2]);
    EXPECT_EQ(dirs->state, (*row.expected)[3]);
  }
}

// Only two forms of value count, both in double quotes: one that starts with "$HOME/" and one that
// starts with "/". Anything else gives no folder rather than a guess, and when several lines
// match, the last one is used.
TEST(UserDirs, MusicDirFromUserDirsText) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // With home "/h", "$HOME/" becomes "/h" without a trailing slash. In the shell-escaped row the
  // file holds `My \"Tunes\"`, and the backslashes are gone from the resulting name. "$HOMEX"
  // shows that the slash after "$HOME" is part of the match.
  const std::vector<Row> rows = {
      {"the usual line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/h/Music"},
      {"a translated name", "XDG_MUSIC_DIR=\"$HOME/Musik\"", "/h/Musik"},
      {"an absolute path", "XDG_MUSIC_DIR=\"/srv/music\"\n", "/srv/music"},
      {"the file as xdg-user-dirs-update writes it",
       "# This file is written by xdg-user-dirs-update\n"
       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_MUSIC_DIR=\"$HOME/Media/Music\"\n"
       "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n",
       "/h/Media/Music"},
      {"a shell-escaped name", "XDG_MUSIC_DIR=\"$HOME/My \\\"Tunes\\\"\"\n", "/h/My \"Tunes\""},
      {"leading blanks before the key", "   XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/h/Music"},
      {"a carriage return after the quote", "XDG_MUSIC_DIR=\"$HOME/Music\"\r\n", "/h/Music"},
      {"the home folder itself", "XDG_MUSIC_DIR=\"$HOME/\"\n", "/h"},
      {"the last line wins", "XDG_MUSIC_DIR=\"$HOME/A\"\nXDG_MUSIC_DIR=\"/b\"\n", "/b"},
      {"a commented line does not count", "#XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {"no music line", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"a relative path is not one of the two forms", "XDG_MUSIC_DIR=\"Music\"\n", std::nullopt},
      {"another variable is not expanded", "XDG_MUSIC_DIR=\"$USER/Music\"\n", std::nullopt},
      {"$HOMEX is not $HOME", "XDG_MUSIC_DIR=\"$HOMEX/Music\"\n", std::nullopt},
      {"an unquoted value", "XDG_MUSIC_DIR=$HOME/Music\n", std::nullopt},
      {"a missing closing quote", "XDG_MUSIC_DIR=\"$HOME/Music\n", std::nullopt},
      {"a similar key", "XDG_MUSIC_DIRS=\"$HOME/Music\"\n", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The home folder is passed in, so this test sets up no environment.
    const auto music = music_dir_from_user_dirs(row.text, "/h");
    ASSERT_EQ(music.has_value(), row.expected.has_value());
    if (music) {
      EXPECT_EQ(*music, *row.expected);
    }
  }
}

TEST(UserDirs, MusicIsReadFromTheUserDirsFileOfTheConfigBase) {
  TempDir temp;
  const auto home = temp.path() / "home";
  std::filesystem::create_directories(home);
  // Two files with different answers, so the folder returned tells which of them was read.
  tavro_test::write_file(home / ".config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/FromDotConfig\"\n");
  tavro_test::write_file(temp / "xdg/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/FromXdg\"\n");

  ScopedEnv env;
  for (const auto& name : kVariables) env.unset(name);
  env.set("XDG_MUSIC_DIR", "/from/the/environment");  // only the file counts
  env.set("HOME", home.string());

  auto dirs = user_dirs();
  ASSERT_TRUE(dirs);
  // With XDG_CONFIG_HOME unset the file comes from ".config" below HOME.
  EXPECT_EQ(dirs->music, home / "FromDotConfig");

  env.set("XDG_CONFIG_HOME", (temp.path() / "xdg").string());
  dirs = user_dirs();
  ASSERT_TRUE(dirs);
  // Only the place of the file moved. "$HOME" inside it still stands for HOME, not for the folder
  // the file was found in.
  EXPECT_EQ(dirs->music, home / "FromXdg");

  // This folder is never created. The call still succeeds and only the music folder is left empty;
  // the file in "~/.config", which still exists, is not used as a fallback.
  env.set("XDG_CONFIG_HOME", (temp.path() / "empty").string());
  dirs = user_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->music, std::nullopt);
}

}  // namespace
}  // namespace tavro_core::base
