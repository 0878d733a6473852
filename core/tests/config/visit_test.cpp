/*
 * Checks how a parsed TOML tree becomes a server configuration, and above all how it is refused:
 * the message, the path of keys leading to the fault and the span of text to point at. The refusal
 * tables start from text, while the duplicate-key test builds its tree by hand. Other tests show
 * that the order of sections does not change the result and that an empty document equals the
 * default configuration. The last one goes through the loading function to check how a refusal is
 * finally displayed.
 */
#include "config/visit.h"

#include "config/load.h"
#include "read_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro_core::config {
namespace {

using tavro_test::expect_refusals;
using tavro_test::read_text;

// Shared by the refusals of unknown top-level keys. The names stand in a fixed order that is part
// of the message, so adding or moving a section in the mapping means changing this text too.
const std::string kTopKeys =
    "one of `server`, `quota`, `transcode`, `backup`, `radio`, `limits`, `lookups`, `users`, `libraries`";

// Each entry gives a label, the text, the message, the key path and the span. Lines and columns
// count from 1 and the end column is exclusive: in [servers] the name starts at column 2 and is 7
// long, so the span ends at 9. A quoted key includes its quotes and escapes as written. The list
// of expected names changes form with its length: one name alone, two joined by "or", more after
// "one of".
TEST(VisitServerConfig, RefusesUnknownKeysAtTheKey) {
  // The key path holds the decoded key, so the NUL case builds its string with an explicit length
  // of 3; a plain literal would end at the NUL. The message shows that byte escaped instead.
  expect_refusals({
      {"misspelt section header", "[servers]\nlisten = \"127.0.0.1:1\"\n",
       "unknown field `servers`, expected " + kTopKeys, {"servers"}, {{1, 2}, {1, 9}}},
      {"a NUL in a quoted key", "\"a\\u0000b\" = 1\n", "unknown field `a\\u{00}b`, expected " + kTopKeys,
       {std::string("a\0b", 3)}, {{1, 1}, {1, 11}}},
      {"top-level plain key", "\n\nport = 4747\n", "unknown field `port`, expected " + kTopKeys, {"port"},
       {{3, 1}, {3, 5}}},
      {"case matters at the top", "[Server]\n", "unknown field `Server`, expected " + kTopKeys, {"Server"},
       {{1, 2}, {1, 8}}},
      {"server lists five keys", "[server]\nListen = \"127.0.0.1:1\"\n",
       "unknown field `Listen`, expected one of `listen`, `data_dir`, `rescan_minutes`, `sign_in_attempts`, "
       "`sign_in_window_minutes`",
       {"server", "Listen"}, {{2, 1}, {2, 7}}},
      {"limits lists two with or", "[limits]\nstream_per_user = 2\n",
       "unknown field `stream_per_user`, expected `streams_per_user` or `device_keys_per_user`",
       {"limits", "stream_per_user"}, {{2, 1}, {2, 16}}},
      {"transcode lists its one key", "[transcode]\nmax_jobs = 1\n",
       "unknown field `max_jobs`, expected `max_concurrent_jobs`", {"transcode", "max_jobs"}, {{2, 1}, {2, 9}}},
      {"backup", "[backup]\nkeep_days = 1\n", "unknown field `keep_days`, expected one of `every_hours`, `keep`, `dir`",
       {"backup", "keep_days"}, {{2, 1}, {2, 10}}},
      {"radio", "[radio]\nskip = []\n", "unknown field `skip`, expected `skip_genres` or `skip_folders`",
       {"radio", "skip"}, {{2, 1}, {2, 5}}},
      {"lookups", "[lookups]\nMAX = 1\n", "unknown field `MAX`, expected one of `lyrics`, `info`, `contact`, `musicbrainz_url`, `wikidata_url`, `wikipedia_url`, `lrclib_url`",
       {"lookups", "MAX"}, {{2, 1}, {2, 4}}},
      {"a password in a user", "[[users]]\nname = \"anna\"\npassword = \"secret\"\n",
       "unknown field `password`, expected one of `name`, `admin`, `shared_libraries`, `upload_library`",
       {"users", "password"}, {{3, 1}, {3, 9}}},
      {"Admin is not admin", "users = [{ name = \"anna\", Admin = true }]\n",
       "unknown field `Admin`, expected one of `name`, `admin`, `shared_libraries`, `upload_library`",
       {"users", "Admin"}, {{1, 27}, {1, 32}}},
      {"library", "[[libraries]]\nid = \"a\"\nfolder = \"/m\"\n",
       "unknown field `folder`, expected one of `id`, `path`, `owner`, `shared`", {"libraries", "folder"},
       {{3, 1}, {3, 7}}},
      {"quota", "[quota]\nquota_bytes = 1\n",
       "unknown field `quota_bytes`, expected one of `default_user_bytes`, `max_single_upload_bytes`, "
       "`upload_dir`, `overrides`",
       {"quota", "quota_bytes"}, {{2, 1}, {2, 12}}},
  });
}

// Here the span covers the value, not the key: in server = 5 it is column 10 to 11. A table has no
// value after an equals sign, so its whole header stands in, brackets included, as with [users] at
// 1 to 8. Scalars are quoted in the message, while arrays and tables are named only by kind. A bad
// array element is reported under the array's key, without an index.
TEST(VisitServerConfig, RefusesWrongKindsAtTheValue) {
  expect_refusals({
      {"server as a number", "server = 5\n", "invalid type: integer `5`, expected struct ServerSection", {"server"},
       {{1, 10}, {1, 11}}},
      {"server as an array of tables", "[[server]]\n", "invalid type: sequence, expected struct ServerSection",
       {"server"}, {{1, 1}, {1, 11}}},
      {"quota as a string", "quota = \"big\"\n", "invalid type: string \"big\", expected struct QuotaConfig",
       {"quota"}, {{1, 9}, {1, 14}}},
      {"transcode as a boolean", "transcode = true\n", "invalid type: boolean `true`, expected struct TranscodeConfig",
       {"transcode"}, {{1, 13}, {1, 17}}},
      {"backup as a float", "backup = 1.5\n", "invalid type: floating point `1.5`, expected struct BackupConfig",
       {"backup"}, {{1, 10}, {1, 13}}},
      {"radio as an array", "radio = []\n", "invalid type: sequence, expected struct RadioConfig", {"radio"},
       {{1, 9}, {1, 11}}},
      {"limits as a date-time", "limits = 1979-05-27T07:32:00Z\n",
       "invalid type: date-time `1979-05-27T07:32:00Z`, expected struct LimitsConfig", {"limits"},
       {{1, 10}, {1, 30}}},
      {"lookups as a number", "lookups = 0\n", "invalid type: integer `0`, expected struct LookupsConfig",
       {"lookups"}, {{1, 11}, {1, 12}}},
      {"users as one table", "[users]\nname = \"anna\"\n", "invalid type: map, expected a sequence", {"users"},
       {{1, 1}, {1, 8}}},
      {"libraries as a string", "libraries = \"/m\"\n", "invalid type: string \"/m\", expected a sequence",
       {"libraries"}, {{1, 13}, {1, 17}}},
      {"a user that is a number", "users = [1]\n", "invalid type: integer `1`, expected struct UserConfig",
       {"users"}, {{1, 10}, {1, 11}}},
      {"a user written as an array of values", "users = [[\"anna\", true]]\n",
       "invalid type: sequence, expected struct UserConfig", {"users"}, {{1, 10}, {1, 24}}},
      {"a library that is a string", "libraries = [\"/m\"]\n",
       "invalid type: string \"/m\", expected struct LibraryConfig", {"libraries"}, {{1, 14}, {1, 18}}},
  });
}

TEST(VisitServerConfig, StopsAtTheFirstRefusalInFileOrder) {
  // lookups comes first in the file though server is declared first.
  const auto read = read_text("[lookups]\nlyrics = 1\n[server]\nnope = 1\n");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "invalid type: integer `1`, expected a boolean");
  // The outer parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma inside the braces.
  EXPECT_EQ(read.error().key_path, (std::vector<std::string>{"lookups", "lyrics"}));
}

TEST(VisitServerConfig, SectionsAndEntriesInAnyOrderReadTheSame) {
  const auto declared = read_text(
      "[server]\nrescan_minutes = 5\n[lookups]\ninfo = true\n"
      "[[users]]\nname = \"a\"\n[[users]]\nname = \"b\"\n"
      "[[libraries]]\nid = \"x\"\npath = \"/x\"\nshared = true\n");
  // The two users are separated by another section here, yet must still end up in one list.
  const auto shuffled = read_text(
      "[[libraries]]\nshared = true\npath = \"/x\"\nid = \"x\"\n"
      "[lookups]\ninfo = true\n[[users]]\nname = \"a\"\n[server]\nrescan_minutes = 5\n"
      "[[users]]\nname = \"b\"\n");
  ASSERT_TRUE(declared.has_value()) << declared.error().message;
  ASSERT_TRUE(shuffled.has_value()) << shuffled.error().message;
  EXPECT_EQ(*declared, *shuffled);
  ASSERT_EQ(declared->users.size(), 2u);
  // Comparing the two results would not notice both lists being reversed, so the order of the
  // users is also checked against the text.
  EXPECT_EQ(declared->users[0].name, "a");
  EXPECT_EQ(declared->users[1].name, "b");
}

// Absent sections, a file of comments and explicitly empty lists must all give the values of a
// default-constructed ServerConfig, so a default that differs between the reader and the struct
// shows up here.
TEST(VisitServerConfig, EmptyDocumentIsTheDefaultConfiguration) {
  for (const char* text : {"", "# nothing\n\n", "users = []\nlibraries = []\n"}) {
    SCOPED_TRACE(text);
    const auto read = read_text(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, ServerConfig{});
  }
}

TEST(VisitServerConfig, RepeatedKeyInATreeIsRefused) {
  // The TOML reader never gives a table a key twice; the mapping still
  // refuses a tree that does.
  TomlValue root;
  TomlValue limits;
  limits.span = {{1, 1}, {1, 9}};
  root.entries.push_back({"limits", {{1, 2}, {1, 8}}, limits});
  // Differs from the first entry only in its key span, which is how the test tells that the
  // refusal points at the second key and not at the first one or at the value.
  root.entries.push_back({"limits", {{3, 2}, {3, 8}}, limits});
  const auto read = visit_server_config(root);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "duplicate field `limits`");
  EXPECT_EQ(read.error().span, (SourceSpan{{3, 2}, {3, 8}}));
}

TEST(VisitServerConfig, ParseFailureShowsTheWholeLayout) {
  const auto loaded = server_config_from_text("# sample\n[limits]\nstream_per_user = 2\n", "conf/server.toml");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, ConfigErrorKind::Parse);
  EXPECT_EQ(loaded.error().message(),
            "cannot parse config conf/server.toml: TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | stream_per_user = 2\n"
            "  | ^^^^^^^^^^^^^^^\n"
            "unknown field `stream_per_user`, expected `streams_per_user` or `device_keys_per_user`");
}

}  // namespace
}  // namespace tavro_core::config
