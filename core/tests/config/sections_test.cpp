/*
 * Checks how TOML text becomes a ServerConfig before any validation: which defaults fill the gaps,
 * how values are taken over, and how a value of the wrong kind is refused. Texts go through
 * read_text, which parses the document and then maps it onto the struct; read_ok wraps it for
 * texts that must be accepted. Refusals are compared by message, key path and start position. The
 * last test leaves TOML out and calls the socket address parser directly.
 */
#include "config/sections.h"

#include "config/socket_address.h"
#include "read_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro_core::config {
namespace {

using tavro_test::read_text;

// A failed read is reported with EXPECT, since ASSERT works only in functions that return void.
// The caller then gets a default ServerConfig, so its own checks go on and may fail as well, but
// an empty result is never dereferenced.
ServerConfig read_ok(const std::string& text) {
  auto read = read_text(text);
  EXPECT_TRUE(read.has_value()) << read.error().message;
  return read ? *read : ServerConfig{};
}

TEST(Sections, DefaultsOfAMissingOrEmptyTable) {
  // A document without tables and one with bare headers must give the same values, so both run
  // through the same checks below.
  const ServerConfig none = read_ok("");
  const ServerConfig empty =
      read_ok("[server]\n[transcode]\n[backup]\n[radio]\n[limits]\n[lookups]\n");
  for (const ServerConfig* c : {&none, &empty}) {
    EXPECT_EQ(to_string(c->server.listen), "127.0.0.1:4747");
    EXPECT_EQ(c->server.data_dir, std::nullopt);
    EXPECT_EQ(c->server.rescan_minutes, 60u);
    EXPECT_EQ(c->server.sign_in_attempts, 10u);
    EXPECT_EQ(c->server.sign_in_window_minutes, 15u);
    EXPECT_EQ(c->transcode.max_concurrent_jobs, 2u);
    EXPECT_EQ(c->backup.every_hours, 24u);
    EXPECT_EQ(c->backup.keep, 7u);
    EXPECT_EQ(c->backup.dir, std::nullopt);
    EXPECT_EQ(c->radio.skip_genres, (std::vector<std::string>{"comedy", "humor", "humour", "spoken", "parody",
                                                              "pranks", "novelty", "christmas", "holiday"}));
    EXPECT_TRUE(c->radio.skip_folders.empty());
    EXPECT_EQ(c->limits.streams_per_user, 2u);
    EXPECT_EQ(c->limits.device_keys_per_user, 10u);
    EXPECT_FALSE(c->lookups.lyrics);
    EXPECT_FALSE(c->lookups.info);
    EXPECT_EQ(c->lookups.contact, "");
  }
  // Ties the function to the list spelled out above: a genre added in only one of the places where
  // defaults come from shows up here.
  EXPECT_EQ(default_skip_lists(), none.radio);
}

TEST(Sections, EachKeyFallsBackOnItsOwn) {
  // Each table sets only some of its keys. Setting keep to 3 must not reset every_hours, which
  // stays at 24, and naming folders must not empty the genres.
  const ServerConfig c = read_ok(
      "[backup]\nkeep = 3\n"
      "[radio]\nskip_folders = [\"Audiobooks\"]\n"
      "[server]\ndata_dir = \"\"\n");
  EXPECT_EQ(c.backup.keep, 3u);
  EXPECT_EQ(c.backup.every_hours, 24u);
  EXPECT_EQ(c.backup.dir, std::nullopt);
  EXPECT_EQ(c.radio.skip_genres, default_skip_lists().skip_genres);
  EXPECT_EQ(c.radio.skip_folders, (std::vector<std::string>{"Audiobooks"}));
  // Present, even empty, is set.
  EXPECT_EQ(c.server.data_dir, std::filesystem::path(""));

  // An empty list replaces the default genres instead of falling back to them. An empty contact
  // equals the default because that is an empty string too.
  const ServerConfig none = read_ok("[radio]\nskip_genres = []\n[lookups]\ncontact = \"\"\n");
  EXPECT_TRUE(none.radio.skip_genres.empty());
  EXPECT_EQ(none.lookups, LookupsConfig{});
}

TEST(Sections, ReadsValuesAsWritten) {
  // The integers cover TOML's notations: 0x10 is 16, 0o7 is 7 and 1_000 is 1000. 4294967295 is the
  // largest value 32 bits can hold, so it must pass, while one more is refused in the next test.
  const ServerConfig c = read_ok(
      "[server]\n"
      "listen = \"[::1]:8080\"\n"
      "data_dir = '~/data'\n"
      "rescan_minutes = 0\n"
      "sign_in_attempts = 4294967295\n"
      "sign_in_window_minutes = 0x10\n"
      "[transcode]\nmax_concurrent_jobs = 0o7\n"
      "[backup]\nevery_hours = 0\nkeep = 0\ndir = \"/b\"\n"
      "[limits]\nstreams_per_user = 7\ndevice_keys_per_user = 1_000\n"
      "[lookups]\nlyrics = true\ninfo = true\ncontact = \"\"\" me@example.org \"\"\"\n");
  EXPECT_EQ(to_string(c.server.listen), "[::1]:8080");
  EXPECT_EQ(c.server.data_dir, std::filesystem::path("~/data"));  // no expansion
  EXPECT_EQ(c.server.rescan_minutes, 0u);
  EXPECT_EQ(c.server.sign_in_attempts, 4294967295u);
  EXPECT_EQ(c.server.sign_in_window_minutes, 16u);
  EXPECT_EQ(c.transcode.max_concurrent_jobs, 7u);
  EXPECT_EQ(c.backup.every_hours, 0u);
  EXPECT_EQ(c.backup.keep, 0u);  // validation's business, not reading's
  EXPECT_EQ(c.backup.dir, std::filesystem::path("/b"));
  // Above the 3 that validation allows, yet accepted here, as reading checks only the kind and the
  // range of the type.
  EXPECT_EQ(c.limits.streams_per_user, 7u);
  EXPECT_EQ(c.limits.device_keys_per_user, 1000u);
  EXPECT_TRUE(c.lookups.lyrics);
  EXPECT_TRUE(c.lookups.info);
  EXPECT_EQ(c.lookups.contact, " me@example.org ");  // no trimming
}

TEST(Sections, RefusesValuesByKind) {
  struct Case {
    const char* name;
    std::string text;  // under [server] unless it opens its own table
    std::string message;
    std::vector<std::string> path;
    std::uint32_t column = 0;  // 0: the value after "= "
  };
  // The wording for an integer depends on its size. Up to 18446744073709551615, the largest
  // unsigned 64-bit value, it is an invalid value; one more makes it an invalid type "as i128".
  // The 32 hex digits fill all 128 bits and are reported "as u128", and 1 followed by 40 zeros
  // fits nowhere, so the number itself overflows. For listen, a number is a wrong type, while a
  // string that is no address gets the syntax message.
  const Case cases[] = {
      {"u32 negative", "rescan_minutes = -1", "invalid value: integer `-1`, expected u32",
       {"server", "rescan_minutes"}},
      {"u32 one too many", "rescan_minutes = 4294967296", "invalid value: integer `4294967296`, expected u32",
       {"server", "rescan_minutes"}},
      {"u32 above 64 bits signed", "rescan_minutes = 18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected u32", {"server", "rescan_minutes"}},
      {"u32 beyond 64 bits", "[backup]\nkeep = 18446744073709551616",
       "invalid type: integer `18446744073709551616` as i128, expected u32", {"backup", "keep"}},
      {"u32 only unsigned 128 bits", "[limits]\nstreams_per_user = 0xffff_ffff_ffff_ffff_ffff_ffff_ffff_ffff",
       "invalid type: integer `340282366920938463463374607431768211455` as u128, expected u32",
       {"limits", "streams_per_user"}},
      {"u32 beyond 128 bits", "[transcode]\nmax_concurrent_jobs = 1" + std::string(40, '0'), "integer number overflowed",
       {"transcode", "max_concurrent_jobs"}},
      {"u32 quoted", "rescan_minutes = \"60\"", "invalid type: string \"60\", expected u32",
       {"server", "rescan_minutes"}},
      {"u32 zero fraction", "sign_in_attempts = 60.0", "invalid type: floating point `60.0`, expected u32",
       {"server", "sign_in_attempts"}},
      {"u32 boolean", "sign_in_window_minutes = true", "invalid type: boolean `true`, expected u32",
       {"server", "sign_in_window_minutes"}},
      {"u32 array", "[backup]\nkeep = [7]", "invalid type: sequence, expected u32", {"backup", "keep"}},
      {"u32 table", "[backup]\nevery_hours = {}", "invalid type: map, expected u32", {"backup", "every_hours"}},
      {"u32 date", "[limits]\nstreams_per_user = 2024-01-02", "invalid type: date `2024-01-02`, expected u32",
       {"limits", "streams_per_user"}},
      {"boolean as 1", "[lookups]\nlyrics = 1", "invalid type: integer `1`, expected a boolean",
       {"lookups", "lyrics"}},
      {"boolean quoted", "[lookups]\ninfo = \"true\"", "invalid type: string \"true\", expected a boolean",
       {"lookups", "info"}},
      {"text as number", "[lookups]\ncontact = 5", "invalid type: integer `5`, expected a string",
       {"lookups", "contact"}},
      {"path as number", "data_dir = 5", "invalid type: integer `5`, expected path string", {"server", "data_dir"}},
      {"backup dir as boolean", "[backup]\ndir = false", "invalid type: boolean `false`, expected path string",
       {"backup", "dir"}},
      {"list as one string", "[radio]\nskip_genres = \"comedy\"",
       "invalid type: string \"comedy\", expected a sequence", {"radio", "skip_genres"}},
      {"list with a number", "[radio]\nskip_folders = [\"a\", 3]", "invalid type: integer `3`, expected a string",
       {"radio", "skip_folders"}, 22},
      {"listen as number", "listen = 4747", "invalid type: integer `4747`, expected socket address",
       {"server", "listen"}},
      {"listen host name", "listen = \"localhost:4747\"", "invalid socket address syntax", {"server", "listen"}},
      {"listen without port", "listen = \"127.0.0.1\"", "invalid socket address syntax", {"server", "listen"}},
      {"listen trailing space", "listen = \"127.0.0.1:4747 \"", "invalid socket address syntax",
       {"server", "listen"}},
      {"listen port too big", "listen = \"127.0.0.1:65536\"", "invalid socket address syntax", {"server", "listen"}},
      {"listen IPv6 without brackets", "listen = \"::1:4747\"", "invalid socket address syntax",
       {"server", "listen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text.starts_with('[') ? c.text + "\n" : "[server]\n" + c.text + "\n";
    const auto read = read_text(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().key_path, c.path);
    // Kind refusals point at the value (or the element of a list).
    const std::string line = text.substr(text.find('\n') + 1);
    // Columns count from 1 and find from 0, so the value after "= " starts at the found index plus
    // 3: in "keep = [7]" the index is 5 and the bracket is in column 8. For the list with a
    // number, column 22 is the 3 itself, though the key path stops at skip_folders.
    const auto column = c.column ? c.column : static_cast<std::uint32_t>(line.find("= ") + 3);
    ASSERT_TRUE(read.error().span.has_value());
    EXPECT_EQ(read.error().span->begin, (SourcePos{2, column}));
  }
}

TEST(Sections, FoundStringsAreQuotedWithEscapes) {
  // Once parsed, the value holds real quotes, a line break and one backslash. The message must
  // escape them again, so it stays on one line and reads like the TOML source.
  const auto read = read_text("[lookups]\nlyrics = \"say \\\"hi\\\"\\n\\\\\"\n");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "invalid type: string \"say \\\"hi\\\"\\n\\\\\", expected a boolean");
}

TEST(SocketAddress, ParsesTheStandardNotationsOnly) {
  struct Case {
    const char* text;
    const char* expected;  // null: refused
  };
  // Accepted addresses are compared as to_string prints them, so port 080 comes back as 80. Ports
  // 0 and 65535 are both valid. A sign, a zone such as %1, IPv4 in brackets, a missing port and a
  // host name are refused.
  const Case cases[] = {
      {"127.0.0.1:4747", "127.0.0.1:4747"}, {"0.0.0.0:0", "0.0.0.0:0"},     {"[::]:65535", "[::]:65535"},
      {"[fe80::1:2]:80", "[fe80::1:2]:80"}, {"10.0.0.1:080", "10.0.0.1:80"}, {"10.0.0.1:+80", nullptr},
      {"10.0.0:80", nullptr},               {"256.0.0.1:80", nullptr},       {"[::1]", nullptr},
      {"[::1%1]:80", nullptr},              {"1.2.3.4:", nullptr},           {" 1.2.3.4:80", nullptr},
      {"[1.2.3.4]:80", nullptr},            {"example.org:80", nullptr},     {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_socket_address(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(to_string(*parsed), c.expected);
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
  }
}

}  // namespace
}  // namespace tavro_core::config
