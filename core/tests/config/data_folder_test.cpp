/*
 * Checks where the server keeps its data and when that place is refused. A config built by
 * `with_data_dir` goes with the path of the config file to `server_data_folder`, which settles the
 * folder, or to `server_db_path`, which yields the database path or an error text. The second test
 * works on real folders and a symlink in a temporary directory.
 */
#include "config/data_folder.h"

#include "library/db/backup.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>


namespace tavro_core {
namespace {

config::ServerConfig with_data_dir(std::optional<std::filesystem::path> dir) {
  config::ServerConfig c;
  c.server.data_dir = std::move(dir);
  return c;
}

TEST(ServerDataFolder, AbsoluteRelativeAndDefault) {
  EXPECT_EQ(config::server_data_folder(with_data_dir("/srv/tavro"), "/etc/tavro/server.toml"),
            std::filesystem::path("/srv/tavro"));
  EXPECT_EQ(config::server_data_folder(with_data_dir("data"), "/etc/tavro/server.toml"),
            std::filesystem::path("/etc/tavro/data"));
  // A bare file name has an empty parent path, so the relative folder stays relative.
  EXPECT_EQ(config::server_data_folder(with_data_dir("data"), "server.toml"), std::filesystem::path("data"));

  tavro_test::ScopedEnv env;
  // With no data_dir set, the folder comes from this variable plus `tavro/server`, not from where
  // the config file lies.
  env.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(config::server_data_folder(with_data_dir(std::nullopt), "/etc/tavro/server.toml"),
            std::filesystem::path("/xdg/tavro/server"));
}

TEST(ServerDbPath, RefusesADataFolderInsideALibrary) {
  tavro_test::TempDir tmp;
  // Only `music/rock` is created; the `data` folder below it does not exist when it is refused.
  std::filesystem::create_directories(tmp / "music" / "rock");
  std::filesystem::create_directory(tmp / "link");
  std::filesystem::create_directory_symlink(tmp / "music", tmp / "link" / "m");

  auto config = with_data_dir(tmp / "music" / "rock" / "data");
  // The library that does not match comes first, so the check has to go on to the second.
  config.libraries.push_back({"jazz", tmp / "elsewhere", std::nullopt, true});
  config.libraries.push_back({"main", tmp / "music", std::nullopt, true});
  auto refused = backup::server_db_path(config, tmp / "server.toml");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "data_dir " + (tmp / "music" / "rock" / "data").string() +
                                 " is inside the music library 'main' (" + (tmp / "music").string() +
                                 "); the server writes there, so it must be outside every music folder");

  // The same folder through a link is caught once both are made canonical.
  config.server.data_dir = tmp / "link" / "m" / "rock";
  EXPECT_FALSE(backup::server_db_path(config, tmp / "server.toml").has_value());
  // The library's own root counts as inside it.
  config.server.data_dir = tmp / "music";
  EXPECT_FALSE(backup::server_db_path(config, tmp / "server.toml").has_value());

  config.server.data_dir = tmp / "data";
  EXPECT_EQ(backup::server_db_path(config, tmp / "server.toml"), tmp / "data" / "library.db");
}

}  // namespace
}  // namespace tavro_core
