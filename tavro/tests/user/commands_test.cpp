/*
 * Runs the `user` commands (list, key add, key list, key revoke, passwd) end to end and compares
 * their exact output, exit status and effect on the database. Each fixture test starts from a
 * fresh server.toml with the users kelda and ben. Commands run in a forked child through user(),
 * while the test process opens the same database file through open() to prepare rows beforehand or
 * inspect them afterwards. The two sides therefore share nothing but the files in the temporary
 * folder. The last test leaves the fixture aside and uses the example configuration from the
 * source tree.
 */
#include "cli/commands.h"

#include "child.h"
#include "library/db/db.h"
#include "library/db/users.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
namespace users = tavro_core::library::users;
using tavro_core::library::LibraryDb;
using tavro_test::Outcome;
using tavro_test::TempDir;

// Only kelda has the admin flag, so both forms of the list's admin column appear. The leading
// newline separates the first table from whatever text is put before it.
constexpr const char* kTwoUsers = R"(
[[users]]
name = "kelda"
admin = true

[[users]]
name = "ben"
)";

// An independent digest to compare with the stored hash. printf %s adds no newline, so the digest
// covers the text alone.
std::string sha256sum(const std::string& text) {
  // The text is a key of hexadecimal digits: safe to hand to the shell.
  std::FILE* pipe = ::popen(("printf %s '" + text + "' | sha256sum").c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pipe != nullptr) ::pclose(pipe);
  // The tool prints the digest, blanks and a file name; the cut is at the first blank. With no
  // output at all, find returns npos and the result is an empty string.
  return out.substr(0, out.find(' '));
}

// A server.toml in a temporary folder whose data folder ("data", relative to
// the file) holds the database the commands work on.
class UserCommands : public ::testing::Test {
 protected:
  void SetUp() override { write_config(kTwoUsers); }

  // `tail` lands behind the [server] table, so it has to open a table of its own; a bare key at
  // its start would become a [server] setting. A test that calls this again replaces the file
  // written by SetUp.
  void write_config(const std::string& tail) {
    tavro_test::write_file(config_, "[server]\ndata_dir = \"data\"\n" + tail);
  }

  Outcome user(std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), "user");
    args.push_back("--config");
    args.push_back(config_.string());
    return tavro_test::run_cli(args, input);
  }

  // Has to agree with the data_dir that write_config puts in the file.
  fs::path db_path() const { return dir_ / "data" / "library.db"; }

  // Creates the database with its tables when there is none yet, so tests can insert rows before
  // any command has run. The check is an EXPECT because ASSERT macros return without a value and
  // cannot be used in a function that returns one.
  LibraryDb open() {
    auto opened = tavro_core::library::open_db(db_path());
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(opened->db) : LibraryDb{};
  }

  // A failed ASSERT leaves only this helper; the calling test is marked as failed but carries on.
  void exec(const std::string& sql) {
    auto db = open();
    auto done = db.exec(sql);
    ASSERT_TRUE(done.has_value()) << tavro_core::library::to_string(done.error());
  }

  // The complete refusal, including the entry to paste into the file, so callers can compare
  // standard error for equality.
  std::string no_user(const std::string& name) const {
    return "tavro: no user '" + name + "' in " + config_.string() + ": add\n\n[[users]]\nname = \"" + name +
           "\"\n\nthere first\n";
  }

  // Members are initialised in the order of declaration, and config_ is built from dir_, so dir_
  // has to stay first.
  TempDir dir_;
  fs::path config_ = dir_ / "server.toml";
};

TEST_F(UserCommands, ListShowsEveryConfiguredUserInFileOrder) {
  write_config(std::string(kTwoUsers) + "\n[[users]]\nname = \"a-name-of-twenty-chars\"\n");
  {
    // Ben's rows are created before kelda's, so an order taken from the database would differ from
    // the file's. The handle goes out of scope before the command opens the same file.
    auto db = open();
    ASSERT_TRUE(users::set_password(db, "ben", "correct horse battery").has_value());
    ASSERT_TRUE(users::create_key(db, "ben", "Pixel").has_value());
    ASSERT_TRUE(users::create_key(db, "ben", "Car").has_value());
    ASSERT_TRUE(users::create_key(db, "kelda", "Laptop").has_value());
    // A database user that the file no longer names is not listed.
    ASSERT_TRUE(users::create_key(db, "gone", "Old phone").has_value());
  }
  const auto outcome = user({"list"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The last name has 22 characters, more than its column holds: it is printed whole and shifts
  // the rest of its line. One key reads "key", while 0 and 2 read "keys".
  EXPECT_EQ(outcome.out,
            "kelda            admin  no password     1 device key\n"
            "ben                     password set    2 device keys\n"
            "a-name-of-twenty-chars        no password     0 device keys\n");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(UserCommands, ListWithoutUsersShowsAnEntryToAdd) {
  // Leaves a file with nothing but the [server] table. Having no users is an answer, not an error,
  // hence status 0.
  write_config("");
  const auto outcome = user({"list"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "No users yet. Add one to " + config_.string() +
                             ":\n\n[[users]]\nname = \"kelda\"\nadmin = true\n");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(UserCommands, KeyAddShowsTheLabelAsStored) {
  // The label is a single argument here: blanks at its ends are dropped, the one inside stays.
  const auto outcome = user({"key", "add", "kelda", "  phone 1  "});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(outcome.out.starts_with("Key ")) << outcome.out;
  EXPECT_NE(outcome.out.find(" for kelda (phone 1):\n"), std::string::npos) << outcome.out;
}

TEST_F(UserCommands, KeyAddShowsTheKeyOnceAndStoresOnlyItsHash) {
  // The device is given as two arguments, which the command joins with one blank into "Pixel 8".
  const auto outcome = user({"key", "add", "kelda", "Pixel", "8"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // regex_match has to cover the whole output, so any additional line fails the test. Group 1 is
  // the key's number and group 2 the key itself: "tk_" and 64 digits, 67 characters together.
  const std::regex shape(
      "Key ([0-9]+) for kelda \\(Pixel 8\\):\n\n  (tk_[0-9a-f]{64})\n\n"
      "Copy it into the app now: it is stored only as a hash and cannot be shown again\\.\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(outcome.out, m, shape)) << outcome.out;
  const std::string key = m[2];
  EXPECT_EQ(key.size(), 67u);

  {
    auto db = open();
    auto stmt = db.prepare("SELECT k.id, k.label, k.key_hash FROM api_keys k JOIN users u ON u.id = k.user_id "
                           "WHERE u.name = 'kelda'");
    ASSERT_TRUE(stmt.has_value());
    auto row = stmt->step();
    // The outer value tells whether the step worked, the inner one whether it produced a row.
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_EQ(std::to_string(stmt->i64(0).value()), m[1].str());
    EXPECT_EQ(stmt->text(1).value(), "Pixel 8");
    // The hash is taken over the whole key, with its "tk_" prefix.
    EXPECT_EQ(stmt->text(2).value(), sha256sum(key));
    EXPECT_FALSE(stmt->step().value()) << "one key only";
  }
  // Not in the database's files, in any form of the text.
  for (const auto& entry : fs::directory_iterator(dir_ / "data")) {
    SCOPED_TRACE(entry.path().string());
    // The search leaves out the three characters of the prefix, so digits stored without it would
    // be found too. It goes through every entry of the folder, not just library.db.
    EXPECT_EQ(tavro_test::read_file(entry.path()).find(key.substr(3)), std::string::npos);
  }

  const auto listed = user({"key", "list", "kelda"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out.find(key.substr(3)), std::string::npos);
  EXPECT_NE(listed.out.find("Pixel 8"), std::string::npos) << listed.out;
  // Holds because the listing comes before the verify_key call below: nothing has used the key
  // yet.
  EXPECT_TRUE(listed.out.ends_with("  last used never\n")) << listed.out;

  // The key that works is the one that was shown.
  auto db = open();
  auto verified = users::verify_key(db, key);
  ASSERT_TRUE(verified.has_value() && verified->has_value());
  EXPECT_EQ((*verified)->user, "kelda");
}

TEST_F(UserCommands, KeyAddShowsTheDeviceEscaped) {
  const auto outcome = user({"key", "add", "kelda", "Pixel\x1b]0;owned\x07", "8\x1b[2J"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("for kelda (Pixel\\u{1b}]0;owned\\u{07} 8\\u{1b}[2J):"), std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find('\x1b'), std::string::npos) << outcome.out;
  const auto listed = user({"key", "list", "kelda"});
  EXPECT_NE(listed.out.find("Pixel\\u{1b}]0;owned\\u{07} 8\\u{1b}[2J"), std::string::npos) << listed.out;
}

TEST_F(UserCommands, KeyAddStopsAtTheConfiguredLimit) {
  // With a limit of 1, ben's first key is accepted and the second refused, with nothing on
  // standard output.
  write_config(std::string("[limits]\ndevice_keys_per_user = 1\n") + kTwoUsers);
  ASSERT_EQ(user({"key", "add", "ben", "Phone"}).status, 0);
  const auto outcome = user({"key", "add", "ben", "Car"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "tavro: already 1 device keys, the most allowed ([limits] device_keys_per_user = 1): revoke one first "
            "(tavro user key list / revoke)\n");
  // The limit is per user.
  EXPECT_EQ(user({"key", "add", "kelda", "Car"}).status, 0);
}

TEST_F(UserCommands, AKeyThatCannotBeShownIsRevoked) {
  // Every write to /dev/full fails with "No space left on device". This calls run_cli directly
  // because user() has no parameter for an output file.
  const auto outcome = tavro_test::run_cli({"user", "key", "add", "kelda", "Pixel", "--config", config_.string()},
                                           {}, fs::path("/dev/full"));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.err.starts_with("tavro: cannot write to standard output: No space left on device; key "))
      << outcome.err;
  auto db = open();
  // The key's text is gone once printing fails, so a row left behind would be a key that nobody
  // holds but that still counts towards the limit.
  EXPECT_EQ(users::list_keys(db, "kelda").value(), std::vector<users::DeviceKey>{});
}

TEST_F(UserCommands, KeyListShowsNumbersLabelsAndDates) {
  // Fixed ids and times make the listing predictable. 951782400 is day 11016 after 1970-01-01,
  // which is 2000-02-29, a leap day. The time -1 is one second before 1970, so it must give
  // 1969-12-31; a division that rounds towards zero would give 1970-01-01. NULL stands for a key
  // never used.
  exec("INSERT INTO users (id, name, role) VALUES (20, 'kelda', 'user');"
       "INSERT INTO api_keys (id, user_id, label, key_hash, created_at, last_used_at) VALUES "
       "(3, 20, 'Pixel 8', 'h1', 0, NULL), "
       "(12, 20, 'a label longer than twenty-eight', 'h2', 951782400, -1)");
  auto outcome = user({"key", "list", "kelda"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Numbers are aligned to the right. The second label has 32 characters and is printed whole,
  // pushing its dates out of line.
  EXPECT_EQ(outcome.out,
            "   3  Pixel 8                      created 1970-01-01  last used never\n"
            "  12  a label longer than twenty-eight created 2000-02-29  last used 1969-12-31\n");

  // Ben is in the file but has no row in the database, which counts as having no keys and not as
  // an error.
  outcome = user({"key", "list", "ben"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "ben has no device keys (tavro user key add ben <device>).\n");
}

TEST_F(UserCommands, KeyRevokeDeletesOnlyTheNamedUsersKey) {
  exec("INSERT INTO users (id, name, role) VALUES (20, 'kelda', 'user'), (21, 'ben', 'user');"
       "INSERT INTO api_keys (id, user_id, label, key_hash, created_at) VALUES "
       "(10, 20, 'Pixel', 'h1', 0), (11, 21, 'Car', 'h2', 0)");

  // Key 11 exists but belongs to ben. The answer is the same as for a number that does not exist,
  // as the second attempt on key 10 below shows.
  auto outcome = user({"key", "revoke", "kelda", "11"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "tavro: kelda has no key 11 (see tavro user key list kelda)\n");

  // Base 10: a leading zero is not octal.
  outcome = user({"key", "revoke", "kelda", "010"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Key 10 revoked: that device can no longer connect.\n");

  // Revoking is not repeatable: the row is gone after the first time, so the same number now
  // fails.
  outcome = user({"key", "revoke", "kelda", "10"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "tavro: kelda has no key 10 (see tavro user key list kelda)\n");

  auto db = open();
  EXPECT_EQ(users::list_keys(db, "kelda").value().size(), 0u);
  ASSERT_EQ(users::list_keys(db, "ben").value().size(), 1u);
  EXPECT_EQ(users::list_keys(db, "ben").value()[0].id, 11);
}

TEST_F(UserCommands, ANameMissingFromTheFileIsRefusedWithTheEntryToAdd) {
  // The database knows "gone", the file does not: the file decides.
  {
    auto db = open();
    ASSERT_TRUE(users::create_key(db, "gone", "Phone").has_value());
  }
  struct Row {
    std::vector<std::string> args;
    std::string name;
  };
  const std::vector<Row> rows = {
      {{"passwd", "gone"}, "gone"},
      {{"key", "add", "gone", "Pixel"}, "gone"},
      {{"key", "list", "gone"}, "gone"},
      {{"key", "revoke", "gone", "1"}, "gone"},
      {{"passwd", "Kelda"}, "Kelda"},  // names compare case-sensitively
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    // A password on standard input is never asked for.
    const auto outcome = user(row.args, "correct horse battery\ncorrect horse battery\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    // Equality also proves the order of the steps: the prompt goes to standard error, so passwd
    // must have refused the name before asking for a password.
    EXPECT_EQ(outcome.err, no_user(row.name));
  }
  auto db = open();
  // The key made above is still there and no password was set, so none of the refused commands
  // changed the account.
  EXPECT_EQ(users::account_status(db, "gone").value(), (users::AccountStatus{.keys = 1, .has_password = false}));
  // An unknown name yields a default status, not an error.
  EXPECT_EQ(users::account_status(db, "Kelda").value(), users::AccountStatus{});
}

TEST_F(UserCommands, PasswdReadsTwoLinesFromAPipe) {
  struct Row {
    const char* name;
    std::string input;
    int status;
    std::string err;                      // all of standard error
    std::optional<std::string> password;  // what then verifies
  };
  // Prompts go to standard error, which leaves standard output to the result. Both stand on one
  // line because piped input is not echoed.
  const std::string kPrompts = "New password for kelda: Again: ";
  // The blanks row would fail if the ends were trimmed: "ten chars" has 9 characters, one below
  // the minimum, while the full entry has 11. With only one line, the missing second entry counts
  // as a mismatch. The text that is not UTF-8 is refused right after the first entry, so its
  // expected output lacks "Again: ".
  const std::vector<Row> rows = {
      {"line ends removed", "correct horse battery\r\ncorrect horse battery\n", 0, kPrompts, "correct horse battery"},
      {"last line without its end", "correct horse battery\ncorrect horse battery", 0, kPrompts, "correct horse battery"},
      {"blanks belong to it", " ten chars \n ten chars \n", 0, kPrompts, " ten chars "},
      {"only one line", "correct horse battery\n", 1, kPrompts + "tavro: the passwords did not match; nothing changed\n", {}},
      {"entries differ", "correct horse battery\ncorrect horse batterz\n", 1,
       kPrompts + "tavro: the passwords did not match; nothing changed\n", {}},
      {"nine characters", "123456789\n123456789\n", 1, kPrompts + "tavro: password too short: at least 10 characters\n", {}},
      // Ten characters but eleven bytes: counted as characters.
      {"ten characters", "12345678ö9\n12345678ö9\n", 0, kPrompts, "12345678ö9"},
      {"nine characters in more bytes", "ööööööööö\nööööööööö\n", 1,
       kPrompts + "tavro: password too short: at least 10 characters\n", {}},
      {"not UTF-8", "correct horse \xff\xfe battery\ncorrect horse \xff\xfe battery\n", 1,
       "New password for kelda: tavro: the password is not valid UTF-8\n", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts without a database; otherwise a password set by an earlier row would make
    // has_password true for a row that is refused.
    fs::remove_all(dir_ / "data");
    const auto outcome = user({"passwd", "kelda"}, row.input);
    EXPECT_EQ(outcome.status, row.status);
    if (row.status == 0) {
      EXPECT_EQ(outcome.out, "Password set for kelda.\n");
    } else {
      EXPECT_EQ(outcome.out, "");
    }
    EXPECT_EQ(outcome.err, row.err);
    auto db = open();
    EXPECT_EQ(users::account_status(db, "kelda").value().has_password, row.password.has_value());
    if (row.password) {
      EXPECT_TRUE(users::verify_password(db, "kelda", *row.password).value());
    }
  }
}

TEST_F(UserCommands, PasswdReplacesAnEarlierPassword) {
  // Changing a password asks only for the new one, twice; the earlier one is not requested.
  ASSERT_EQ(user({"passwd", "ben"}, "first password\nfirst password\n").status, 0);
  ASSERT_EQ(user({"passwd", "ben"}, "second password\nsecond password\n").status, 0);
  auto db = open();
  // The old password has to stop working, not merely be joined by the new one.
  EXPECT_FALSE(users::verify_password(db, "ben", "first password").value());
  EXPECT_TRUE(users::verify_password(db, "ben", "second password").value());
}

TEST_F(UserCommands, FailuresBeforeTheDatabaseIsOpen) {
  struct Row {
    const char* name;
    std::string config;  // the whole file; empty: no file
    std::string err;
  };
  const std::string lib = (dir_ / "music").string();
  // The second row writes its own [server] table, so it does not go through write_config. Its
  // music folder is never created: the conflict is found from the paths alone.
  const std::vector<Row> rows = {
      {"no file", "", "tavro: cannot read config " + config_.string() + ": No such file or directory\n"},
      {"data folder inside a library",
       "[server]\ndata_dir = \"" + lib + "/db\"\n\n[[users]]\nname = \"kelda\"\nadmin = true\n\n[[libraries]]\nid = \"main\"\npath = \"" +
           lib + "\"\nshared = true\n",
       "tavro: data_dir " + lib + "/db is inside the music library 'main' (" + lib +
           "); the server writes there, so it must be outside every music folder\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp has already written a valid file, which would hide the "no file" case.
    fs::remove(config_);
    if (!row.config.empty()) tavro_test::write_file(config_, row.config);
    const auto outcome = user({"list"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, row.err);
  }
  // The refused data_dir lies below this folder, so opening the database before checking the paths
  // would have left it behind.
  EXPECT_FALSE(fs::exists(dir_ / "music")) << "nothing is created";
}

TEST_F(UserCommands, ADatabaseThatCannotBeOpenedIsNamed) {
  // A regular file occupies the folder's name, so library.db cannot be created below it. Only the
  // start of the message is compared: the path and the kind of failure.
  tavro_test::write_file(dir_ / "data", "a file where the folder should be");
  const auto outcome = user({"list"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.err.starts_with("tavro: " + db_path().string() + ": library database ")) << outcome.err;
}

TEST_F(UserCommands, ADamagedDatabaseIsSetAsideAndTheCommandGoesOn) {
  // 8192 bytes of 'x' are not a database. The damaged file is kept as library.db.bad and an empty
  // database takes its place, so the users still come from the file, but with no passwords and 0
  // keys.
  tavro_test::write_file(db_path(), std::string(8192, 'x'));
  const auto outcome = user({"list"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out,
            "kelda            admin  no password     0 device keys\n"
            "ben                     no password     0 device keys\n");
  EXPECT_TRUE(fs::exists(dir_ / "data" / "library.db.bad"));
}

TEST(ExampleConfig, UserListRunsOnTheShippedExample) {
  // The example names no data folder, so the per-user one is used: point it
  // into a temporary folder.
  TempDir home;
  tavro_test::ScopedEnv env;
  // Set before run_cli, because the forked child inherits the environment of this process.
  // XDG_DATA_HOME determines the folder checked at the end; HOME points into the temporary folder
  // as well, so that nothing reaches the real home.
  env.set("HOME", home.path().string());
  env.set("XDG_DATA_HOME", (home / "data").string());
  const fs::path example = fs::path(TAVRO_SOURCE_DIR) / "docs/server.example.toml";
  ASSERT_TRUE(fs::exists(example)) << example;

  const auto outcome = tavro_test::run_cli({"user", "list", "--config", example.string()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // Names and admin flag come from the example file, so a change to its users has to be repeated
  // here.
  EXPECT_EQ(outcome.out,
            "anna             admin  no password     0 device keys\n"
            "ben                     no password     0 device keys\n");
  EXPECT_TRUE(fs::exists(home / "data" / "tavro" / "server" / "library.db"));
}

}  // namespace
}  // namespace tavro::cli
