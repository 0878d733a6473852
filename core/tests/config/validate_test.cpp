/*
 * Pins the rules a server configuration must meet, with the exact wording and order of the
 * problems reported. The rule cases are written as TOML: the text is first read into a
 * configuration and then checked, so a case reaches the rules only if its text is readable. Whole
 * problem lists are compared, which means an extra, missing or reordered message fails the case.
 * Two smaller tests cover the joined one-line form of the list and the check for a relative upload
 * folder.
 */
#include "config/validate.h"

#include "read_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro_core::config {
namespace {

// Gives the problems of a configuration text in the order the checks report them. An unreadable
// text is recorded as a failure here and yields a placeholder entry, so a case that expects no
// problems cannot look satisfied. EXPECT_TRUE is used because the ASSERT macros return without a
// value, which a function returning a vector cannot do.
std::vector<std::string> problems_of(const std::string& text) {
  auto read = tavro_test::read_text(text);
  EXPECT_TRUE(read.has_value()) << read.error().message;
  return read ? server_config_problems(*read) : std::vector<std::string>{"<unreadable>"};
}

// Writes count users named u0, u1 and so on, the first admins of them with admin = true. users(11,
// 1) makes u0 the admin and u1 to u10 ordinary users, so there only the number of users breaks a
// rule.
std::string users(int count, int admins) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "[[users]]\nname = \"u" + std::to_string(i) + "\"\nadmin = " + (i < admins ? "true" : "false") + "\n";
  }
  return out;
}

// One valid admin, so a case can add what it tests without also breaking the rule of exactly one
// admin. The text ends inside root's own table: keys appended before the next header, such as
// upload_library, belong to root.
const std::string kAdmin = "[[users]]\nname = \"root\"\nadmin = true\n";

TEST(Validate, EachRuleAndItsMessage) {
  struct Case {
    const char* name;
    // Backslashes meant for TOML are doubled in the source: the reader sees the escapes \r and \n
    // and turns them into a real line break in the value.
    std::string text;
    // Compared in full and in order; an empty list means the configuration is accepted.
    std::vector<std::string> problems;
  };
  // Cases without users expect no admin problem, so that rule starts with the first user. A blank
  // name is refused but its admin flag still counts, hence no second message about 0 admins. A
  // refused name cannot be an owner either, so 'A B' leads to two problems. The longest accepted
  // name is 29 letters plus three punctuation marks, exactly 32. Overrides come out by byte value,
  // capitals first: zed, root, Ben, A B are reported as A B, Ben, zed, and root is skipped as a
  // known user.
  const Case cases[] = {
      {"empty file", "", {}},
      {"services at other addresses", "[lookups]\nmusicbrainz_url = \"http://127.0.0.1:5000\"\nlrclib_url = \"https://lrclib.example.org/\"\n", {}},
      {"services at unusable addresses",
       "[lookups]\nmusicbrainz_url = \"musicbrainz.org\"\nwikipedia_url = \"https://en.wikipedia.org/wiki\"\n",
       {"lookups.musicbrainz_url: an address like https://example.org (http or https, a host and an optional port)",
        "lookups.wikipedia_url: the address has a path (/wiki): give the service's address without it"}},
      {"no users, no libraries, lock-out off with a zero window",
       "[server]\nsign_in_attempts = 0\nsign_in_window_minutes = 0\n", {}},
      {"zero window with the lock-out on", "[server]\nsign_in_window_minutes = 0\n",
       {"server.sign_in_window_minutes must be at least 1"}},
      {"contact of 200 plain characters", "[lookups]\ncontact = \"" + std::string(200, 'x') + "\"\n", {}},
      {"contact of 201", "[lookups]\ncontact = \"" + std::string(201, 'x') + "\"\n",
       {"lookups.contact: a link or address in plain characters, at most 200"}},
      {"contact with a line break", "[lookups]\ncontact = \"a\\r\\nX-Evil: 1\"\n",
       {"lookups.contact: a link or address in plain characters, at most 200"}},
      {"contact beyond ASCII", "[lookups]\ncontact = \"mé@example.org\"\n",
       {"lookups.contact: a link or address in plain characters, at most 200"}},
      {"one user without admin", "[[users]]\nname = \"anna\"\n", {"exactly one admin required, found 0"}},
      {"two admins", users(2, 2), {"exactly one admin required, found 2"}},
      {"ten users", users(10, 1), {}},
      {"eleven users", users(11, 1), {"11 users: a self-hosted server allows at most 10 (it is not a public service)"}},
      {"blank name only", "[[users]]\nname = \"  \"\nadmin = true\n", {"user with empty name"}},
      {"name with a space", kAdmin + "[[users]]\nname = \"Anna Lee\"\n",
       {"user 'Anna Lee': names use letters, digits, '.', '_' or '-' (at most 32)"}},
      {"name of 33", kAdmin + "[[users]]\nname = \"" + std::string(33, 'a') + "\"\n",
       {"user '" + std::string(33, 'a') + "': names use letters, digits, '.', '_' or '-' (at most 32)"}},
      {"name of 32 and punctuation", kAdmin + "[[users]]\nname = \"" + std::string(29, 'a') + "._-\"\n", {}},
      {"names differ by case", kAdmin + "[[users]]\nname = \"anna\"\n[[users]]\nname = \"Anna\"\n", {}},
      {"duplicate name, reported once at the second",
       kAdmin + "[[users]]\nname = \"anna\"\n[[users]]\nname = \"anna\"\n", {"duplicate user 'anna'"}},
      {"library relative path, no owner: path first", "[[libraries]]\nid = \"m\"\npath = \"music\"\n",
       {"library 'm': path must be absolute", "library 'm': needs an owner or shared = true"}},
      {"library tilde path", "[[libraries]]\nid = \"m\"\npath = \"~/m\"\nshared = true\n",
       {"library 'm': path must be absolute"}},
      {"library owned and shared", kAdmin + "[[libraries]]\nid = \"m\"\npath = \"/m\"\nowner = \"root\"\nshared = true\n",
       {"library 'm': shared libraries have no owner"}},
      {"library of an unknown owner", kAdmin + "[[libraries]]\nid = \"m\"\npath = \"/m\"\nowner = \"nobody\"\n",
       {"library 'm': unknown owner 'nobody'"}},
      {"owner whose name was refused",
       kAdmin + "[[users]]\nname = \"A B\"\n[[libraries]]\nid = \"m\"\npath = \"/m\"\nowner = \"A B\"\n",
       {"user 'A B': names use letters, digits, '.', '_' or '-' (at most 32)", "library 'm': unknown owner 'A B'"}},
      {"duplicate library id",
       kAdmin + "[[libraries]]\nid = \"m\"\npath = \"/m\"\nshared = true\n[[libraries]]\nid = \"m\"\npath = \"/n\"\n"
                "shared = true\n",
       {"duplicate library id 'm'"}},
      {"shared_libraries naming an owned, a shared and a missing library",
       "[[users]]\nname = \"root\"\nadmin = true\nshared_libraries = [\"own\", \"s\", \"gone\"]\n"
       "[[libraries]]\nid = \"own\"\npath = \"/o\"\nowner = \"root\"\n"
       "[[libraries]]\nid = \"s\"\npath = \"/s\"\nshared = true\n",
       {"user 'root': 'own' is not a shared library", "user 'root': 'gone' is not a shared library"}},
      {"upload_library that is shared", kAdmin + "upload_library = \"s\"\n[[libraries]]\nid = \"s\"\npath = \"/s\"\n"
                                                  "shared = true\n",
       {"user 'root': upload_library 's' must be a library they own"}},
      {"upload_library of another user",
       kAdmin + "upload_library = \"b\"\n[[users]]\nname = \"ben\"\n[[libraries]]\nid = \"b\"\npath = \"/b\"\n"
                "owner = \"ben\"\n",
       {"user 'root': upload_library 'b' must be a library they own"}},
      {"upload_library owned", kAdmin + "upload_library = \"r\"\n[[libraries]]\nid = \"r\"\npath = \"/r\"\n"
                                         "owner = \"root\"\n",
       {}},
      {"overrides for unknown users, in byte order",
       kAdmin + "[quota.overrides]\nzed = 1\nroot = 2\nBen = 3\n\"A B\" = 4\n",
       {"quota override for unknown user 'A B'", "quota override for unknown user 'Ben'",
        "quota override for unknown user 'zed'"}},
      {"limits at their edges", "[limits]\nstreams_per_user = 3\ndevice_keys_per_user = 20\n", {}},
      {"limits at the other edges", "[limits]\nstreams_per_user = 1\ndevice_keys_per_user = 1\n", {}},
      {"streams 4, keys 21", "[limits]\nstreams_per_user = 4\ndevice_keys_per_user = 21\n",
       {"limits.streams_per_user must be 1 to 3", "limits.device_keys_per_user must be 1 to 20"}},
      {"every_hours 0 is fine", "[backup]\nevery_hours = 0\n", {}},
      {"steps 9 to 13 at once",
       "[limits]\nstreams_per_user = 0\ndevice_keys_per_user = 0\n[quota]\nmax_single_upload_bytes = 0\n"
       "upload_dir = \"../up\"\n[backup]\nkeep = 0\n",
       {"limits.streams_per_user must be 1 to 3", "limits.device_keys_per_user must be 1 to 20",
        "quota.max_single_upload_bytes must be > 0", "backup.keep must be at least 1 (every_hours = 0 turns backups off)",
        "quota.upload_dir must be a plain relative path (no '..', no root)"}},
      {"all areas in their order",
       "[server]\nsign_in_window_minutes = 0\n[lookups]\ncontact = \"\\t\"\n[[users]]\nname = \"\"\n"
       "[[libraries]]\nid = \"x\"\npath = \"/x\"\nowner = \"\"\n[quota.overrides]\nq = 1\n",
       {"server.sign_in_window_minutes must be at least 1",
        "lookups.contact: a link or address in plain characters, at most 200", "user with empty name",
        "exactly one admin required, found 0", "library 'x': unknown owner ''", "quota override for unknown user 'q'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EQ lets the remaining cases run after a mismatch.
    EXPECT_EQ(problems_of(c.text), c.problems);
  }
}

// The one-line form joins the problems with a semicolon and a space, in list order. A
// configuration without problems gives nullopt, not an empty string.
TEST(Validate, JoinsWithSemicolons) {
  auto read = tavro_test::read_text("[limits]\nstreams_per_user = 0\n[backup]\nkeep = 0\n");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(validate_server_config(*read),
            "limits.streams_per_user must be 1 to 3; backup.keep must be at least 1 (every_hours = 0 turns backups off)");
  EXPECT_EQ(validate_server_config(ServerConfig{}), std::nullopt);
}

TEST(Validate, PlainRelativeUploadFolder) {
  struct Case {
    const char* path;
    bool plain;
  };
  // Doubled and trailing slashes pass, and so does a '.' after the first part, but a leading '.'
  // does not. A '..' is refused at the start and in the middle, also between backslashes. A single
  // letter before a colon is refused like a drive prefix, so a:b fails while ab:c passes.
  const Case cases[] = {
      {"uploads", true}, {"uploads/incoming", true}, {"up/./x", true}, {"up//x/", true}, {"ab:c", true},
      {"../up", false},  {"up/../x", false},         {"/up", false},   {"\\up", false},  {"C:up", false},
      {"a:b", false},   {"./up", false},            {".", false},     {"", false},      {"up\\..\\x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_plain_relative_path(c.path), c.plain);
  }
}

}  // namespace
}  // namespace tavro_core::config
