/*
 * Exercises load_servers and save_servers, which read and write a list of ServerEntry values as a
 * TOML file. The tests work on real files in a temporary folder, and several saves are followed by
 * a load that must give back the same entries. Loading is held to strict rules, with an error kind
 * for bad content and another for a file that cannot be read as text. Saving is held to private
 * permissions, to replacing whatever stands in the target's place without following links, and to
 * leaving nothing behind when it fails.
 */
#include "remote/servers.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace tavro_core::remote {
namespace {

namespace fs = std::filesystem;
using tavro_test::read_file;
using tavro_test::TempDir;
using tavro_test::write_file;

// Uses lstat so that a link is measured itself and not what it points to. The mask drops the file
// type and keeps the permission bits, so a private regular file compares equal to 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(LoadServers, MissingOrCommentOnlyIsEmpty) {
  TempDir tmp;
  // Nothing has been written yet: a missing file is an empty list, not an error.
  auto missing = load_servers(tmp / "servers.toml");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  write_file(tmp / "servers.toml", servers_header);
  auto comment = load_servers(tmp / "servers.toml");
  ASSERT_TRUE(comment.has_value());
  EXPECT_TRUE(comment->empty());
}

TEST(LoadServers, StrictReading) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // the message after "{path}: "
  };
  const Row rows[] = {
      {"an unknown key in an entry",
       "[[servers]]\nname = \"a\"\nurl = \"http://a\"\nkey = \"k\"\nport = 4747\n",
       "unknown field `port`, expected one of `name`, `url`, `key`, `label` in `servers.port` at line 5, column 1"},
      {"a top-level key besides servers", "other = 1\n", "unknown field `other`, expected `servers` in `other` at line 1, column 1"},
      {"a missing key", "[[servers]]\nname = \"a\"\nurl = \"http://a\"\n", "missing field `key`"},
      {"a value that is no string", "[[servers]]\nname = \"a\"\nurl = \"http://a\"\nkey = 5\n",
       "invalid type: integer `5`, expected a string"},
      {"not TOML", "servers = [\n", ""},
  };
  TempDir tmp;
  const fs::path path = tmp / "servers.toml";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(path, row.text);
    const auto got = load_servers(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, RemoteErrorKind::FileContent);
    const std::string text = to_string(got.error());
    EXPECT_TRUE(text.starts_with(path.string() + ": ")) << text;
    // The parser's wording is left open for the row without a message; there only the error kind
    // and the path in front are checked.
    if (!row.error.empty()) {
      EXPECT_NE(text.find(row.error), std::string::npos) << text;
    }
  }
  // The byte 0xFF cannot occur in UTF-8, so this fails as File, while text that decodes but does
  // not fit gives FileContent.
  write_file(path, "\xff\xfe");
  const auto binary = load_servers(path);
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().kind, RemoteErrorKind::File);
  // Reading changes nothing.
  EXPECT_EQ(read_file(path), "\xff\xfe");
}

TEST(SaveServers, RoundTripKeepsOrderHeaderAndAbsentLabels) {
  TempDir tmp;
  // Neither folder exists yet, so the save has to create both.
  const fs::path path = tmp / "new" / "config" / "servers.toml";
  const std::vector<ServerEntry> servers = {
      {"home", "http://192.168.1.20:4747", "k1", std::nullopt},
      {"away", "https://music.example.org", "k\"2\\", "My \"server\""},
  };
  ASSERT_TRUE(save_servers(path, servers).has_value());
  const std::string text = read_file(path);
  EXPECT_TRUE(text.starts_with(servers_header)) << text;
  // Together these two checks prove that the word occurs once in the file: the entry without a
  // label gets no line for it, not an empty one.
  EXPECT_EQ(text.find("label", text.find("home")), text.find("label = ")) << text;
  EXPECT_EQ(text.find("label"), text.rfind("label")) << text;
  const auto back = load_servers(path);
  ASSERT_TRUE(back.has_value()) << to_string(back.error());
  EXPECT_EQ(*back, servers);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);

  ASSERT_TRUE(save_servers(path, {}).has_value());
  // An empty list is written out as a key, so the file still says that there are no servers.
  EXPECT_EQ(read_file(path), std::string(servers_header) + "servers = []\n");
  const auto empty = load_servers(path);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fs::exists(fs::path(path.string() + ".tmp")));
}

TEST(SaveServers, PlantedFilesAndLinksNeitherWidenNorRedirect) {
  TempDir tmp;
  const fs::path path = tmp / "servers.toml";
  const fs::path elsewhere = tmp / "elsewhere.txt";
  const std::vector<ServerEntry> servers = {{"home", "http://h", "secret", std::nullopt}};

  // A planted world-readable file in the target's place.
  write_file(path, "planted");
  ::chmod(path.c_str(), 0644);
  // With a mask of 0 the process takes no permission bits away, so the mode 0600 must come from
  // the save itself.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(save_servers(path, servers).has_value());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(path), 0600u);

  // A link in the target's place and one in the temporary file's.
  write_file(elsewhere, "untouched");
  ::chmod(elsewhere.c_str(), 0644);
  fs::remove(path);
  fs::create_symlink(elsewhere, path);
  // Writing through this link would put the key into elsewhere.txt, whose text and mode are
  // checked below.
  fs::create_symlink(elsewhere, tmp / "servers.toml.tmp");
  ASSERT_TRUE(save_servers(path, servers).has_value());
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(elsewhere), "untouched");
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  const auto back = load_servers(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, servers);
}

TEST(SaveServers, AFailedSaveLeavesTheTargetAndNoTemporaryFile) {
  TempDir tmp;
  // A folder in the file's place cannot be replaced by the rename.
  const fs::path path = tmp / "servers.toml";
  fs::create_directories(path / "inside");
  const auto failed = save_servers(path, std::vector<ServerEntry>{{"home", "http://h", "k", std::nullopt}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, RemoteErrorKind::File);
  // The error names the file the caller asked for, not the temporary one.
  EXPECT_EQ(failed.error().path, path);
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  // The target must be the sole entry, so a leftover file under whatever name fails the test.
  for (const auto& entry : fs::directory_iterator(tmp.path())) EXPECT_EQ(entry.path(), path);
}

}  // namespace
}  // namespace tavro_core::remote
