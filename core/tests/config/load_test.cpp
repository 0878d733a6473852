/*
 * Checks how a server configuration is loaded from a file or from text, and which error comes back
 * when that fails. Reading, parsing and validation each have their own error kind, and the
 * messages must name the path as the caller gave it. The example in the docs is loaded too and
 * held against the built-in defaults and the key lists, so these have to change together. The last
 * test covers the default path, which depends on the environment.
 */
#include "config/load.h"

#include "config/entries.h"
#include "config/sections.h"
#include "config/visit.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavro_core::config {
namespace {

const std::filesystem::path kExample = std::filesystem::path(TAVRO_SOURCE_DIR) / "docs" / "server.example.toml";

TEST(LoadServerConfig, ReadFailuresNameThePathAsGiven) {
  tavro_test::TempDir tmp;
  // In Latin-1 the byte E9 is a whole letter, but in UTF-8 it opens a three-byte sequence. The
  // quote after it cannot continue that sequence, so the file is refused as unreadable, not as bad
  // TOML.
  tavro_test::write_file(tmp / "latin1.toml", "[lookups]\ncontact = \"caf\xe9\"\n");
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string message;
  };
  const Case cases[] = {
      {"missing", tmp / "none.toml", "cannot read config " + (tmp / "none.toml").string() + ": No such file or directory"},
      {"a folder", tmp.path(), "cannot read config " + tmp.path().string() + ": Is a directory"},
      {"not UTF-8", tmp / "latin1.toml",
       "cannot read config " + (tmp / "latin1.toml").string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = load_server_config(c.path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, ConfigErrorKind::Read);
    EXPECT_EQ(loaded.error().path, c.path);
    EXPECT_EQ(loaded.error().message(), c.message);
  }
}

TEST(LoadServerConfig, ParseBeatsValidationAndProblemsAreJoined) {
  // Several validation problems and one syntax error: only the syntax error.
  const auto syntax = server_config_from_text("[limits]\nstreams_per_user = 0\nkeep = = 0\n", "server.toml");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind, ConfigErrorKind::Parse);
  EXPECT_TRUE(syntax.error().message().starts_with("cannot parse config server.toml: TOML parse error at line 3"))
      << syntax.error().message();

  // Three problems come back in one message, joined by "; ": anna is no admin, so 0 are found, 9
  // streams lie above 3, and keep is 0 while every_hours, left out, stays at its default.
  const auto invalid = server_config_from_text(
      "[[users]]\nname = \"anna\"\n[limits]\nstreams_per_user = 9\n[backup]\nkeep = 0\n", "conf/server.toml");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, ConfigErrorKind::Invalid);
  EXPECT_EQ(invalid.error().message(),
            "invalid config conf/server.toml: exactly one admin required, found 0; "
            "limits.streams_per_user must be 1 to 3; "
            "backup.keep must be at least 1 (every_hours = 0 turns backups off)");
}

TEST(LoadServerConfig, LoadsAFileAndKeepsARelativePathRelative) {
  tavro_test::TempDir tmp;
  // The three leading bytes are the UTF-8 byte order mark. It must not reach the parser as
  // content: the load has to succeed and port 80 has to come through.
  tavro_test::write_file(tmp / "server.toml", "\xEF\xBB\xBF[server]\nlisten = \"0.0.0.0:80\"\n");
  tavro_test::write_file(tmp / "bad.toml", "[server]\nlisten = \"nowhere\"\n");
  const auto loaded = load_server_config(tmp / "server.toml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->server.listen.port, 80);

  // The working directory belongs to the whole process, so it is put back before the checks. A
  // failing ASSERT returns from the test at once and would otherwise leave later tests in the
  // temporary folder.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  const auto relative = load_server_config("bad.toml");
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().path, std::filesystem::path("bad.toml"));
  EXPECT_TRUE(relative.error().message().starts_with("cannot parse config bad.toml: ")) << relative.error().message();
}

TEST(LoadServerConfig, ExampleLoadsWithEveryKeyAtItsDefault) {
  const auto loaded = load_server_config(kExample);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const ServerConfig defaults;
  EXPECT_EQ(loaded->server, defaults.server);
  EXPECT_EQ(loaded->quota, defaults.quota);
  EXPECT_EQ(loaded->transcode, defaults.transcode);
  EXPECT_EQ(loaded->backup, defaults.backup);
  EXPECT_EQ(loaded->radio, defaults.radio);
  EXPECT_EQ(loaded->limits, defaults.limits);
  EXPECT_EQ(loaded->lookups, defaults.lookups);
  EXPECT_FALSE(loaded->users.empty());
  EXPECT_FALSE(loaded->libraries.empty());

  // Every key is shown, set or commented out.
  const std::string text = tavro_test::read_file(kExample);
  // The leading newline ties the key to the start of a line, so a longer name that ends in it does
  // not count. The spacing must match exactly, and the whole text is searched, whatever table the
  // key stands in.
  auto shown = [&](std::string_view key) {
    const std::string set = "\n" + std::string(key) + " = ";
    const std::string commented = "\n# " + std::string(key) + " = ";
    return text.find(set) != std::string::npos || text.find(commented) != std::string::npos;
  };
  const std::vector<std::span<const std::string_view>> tables = {
      kServerSectionKeys, kTranscodeKeys, kBackupKeys, kRadioKeys, kLimitsKeys,
      kLookupsKeys,       kUserKeys,      kLibraryKeys, kQuotaKeys};
  for (const auto keys : tables) {
    for (const auto key : keys) {
      if (key == "overrides") continue;  // a table of its own: [quota.overrides]
      EXPECT_TRUE(shown(key)) << key;
    }
  }
  // A section's header needs a line of its own and may not be commented out, unlike a key.
  for (const auto section : kServerConfigKeys) {
    const bool table = text.find("\n[" + std::string(section) + "]\n") != std::string::npos;
    const bool list = text.find("\n[[" + std::string(section) + "]]\n") != std::string::npos;
    EXPECT_TRUE(table || list) << section;
  }
  EXPECT_NE(text.find("\n[quota.overrides]\n"), std::string::npos);
}

TEST(DefaultServerConfigPath, IsInTheUsersConfigFolder) {
  tavro_test::ScopedEnv env;
  // XDG_CONFIG_HOME wins while both are set; with neither there is no path at all, rather than a
  // relative one.
  env.set("HOME", "/home/kelda");
  env.set("XDG_CONFIG_HOME", "/xdg");
  EXPECT_EQ(default_server_config_path(), std::filesystem::path("/xdg/tavro/server.toml"));
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(default_server_config_path(), std::filesystem::path("/home/kelda/.config/tavro/server.toml"));
  env.unset("HOME");
  EXPECT_EQ(default_server_config_path(), std::nullopt);
}

}  // namespace
}  // namespace tavro_core::config
