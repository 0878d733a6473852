/*
 * Tests accounts: password hashing and checking, device keys with their limit and use stamps, and
 * the cache that spares repeated logins the costly hash. Stored hashes and digests are compared
 * with the output of the argon2 and sha256sum commands, so the code is not only checked against
 * itself. Tests about cost read the password_checks() counter before and after a call. Where age
 * matters, the time is passed in as an argument, so no test has to wait.
 */
#include "library/db/users.h"

#include "library/db/libraries.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace tavro_core::library::users {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Start of a stored hash with the current parameters: Argon2id, version 19, 19456 KiB of memory, 2
// passes, 1 lane. Its length is also used to find where the salt begins.
constexpr std::string_view kPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";

class Users : public tavro_test::LibraryTest {
 protected:
  // No row, a failed step, a NULL column and an unreadable text all give none, so a test that must
  // tell these apart needs another query.
  std::optional<std::string> text_of(const std::string& sql) {
    auto stmt = db_.prepare_uncached(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt->step().value_or(false)) return std::nullopt;
    return stmt->opt_text(0).value_or(std::nullopt);
  }
  std::optional<std::string> stored_hash(const std::string& name) {
    // The name is pasted into the SQL, so it must not contain a single quote.
    return text_of("SELECT password_hash FROM users WHERE name = '" + name + "'");
  }
  // Writes the column directly, so a test can plant hashes that set_password would never produce.
  void set_hash(const std::string& name, const std::string& hash) {
    auto stmt = db_.prepare_uncached("UPDATE users SET password_hash = ?2 WHERE name = ?1");
    ASSERT_TRUE(stmt->bind_all(name, hash).has_value());
    ASSERT_TRUE(stmt->run().has_value());
  }
  void exec(const std::string& sql) { tavro_test::exec_ok(db_, sql); }
};

// Runs a program with `input` on its standard input and returns what it
// wrote to standard output, or none when it failed. Arguments go to the
// program as they are, so a salt of any bytes but NUL can be passed.
std::optional<std::string> run_program(const fs::path& folder, std::vector<std::string> args,
                                       std::string_view input) {
  // Files stand in for pipes, so neither side can block on a full buffer while the other waits.
  const auto in_path = folder / "stdin";
  const auto out_path = folder / "stdout";
  tavro_test::write_file(in_path, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opens happen in the child, which leaves the standard streams of the test process
  // untouched.
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  // Truncating matters because runs in the same folder share this file: a longer earlier output
  // would otherwise leave its tail behind.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  // The array points into the strings of args, which is a by-value parameter and so stays alive
  // until the function returns. The list must end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Looks the program up in PATH and returns an error number instead of setting errno. A missing
  // program may show up here or as a child that exits with 127, and both end in none.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  // A child killed by a signal counts as failed, as does any exit code but 0.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // Read only after the child has ended, so the output is complete. Trailing line ends are then
  // cut so that callers can compare exact strings.
  std::string out = tavro_test::read_file(out_path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Unpadded standard base64, as the PHC string writes salts.
std::string base64_decode(std::string_view text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    // The position in the alphabet is the 6-bit value of the character.
    const auto v = alphabet.find(c);
    // Any character outside the alphabet, '=' padding included, makes the whole result empty.
    if (v == std::string_view::npos) return {};
    // Old bits run off the top of the unsigned value, which is harmless because only the newest
    // ones are still needed.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    // Takes out a byte as soon as 8 bits are waiting. For "QUI" the values are 16, 20 and 8: after
    // two characters 12 bits are held, giving 65 ('A') with 4 left over, and the third makes 10,
    // giving 66 ('B') with 2 left over. Leftover bits at the end are dropped.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

TEST_F(Users, PasswordsAreCountedInCharacters) {
  struct Case {
    const char* name;
    std::string password;
    bool accepted;
  };
  // The 9 two-byte letters decide it: by bytes they would pass with 18, by characters they fall
  // one short.
  const Case cases[] = {
      {"9 letters", "abcdefghi", false},
      {"10 letters", "abcdefghij", true},
      {"9 two-byte letters (18 bytes)", "ééééééééé", false},
      {"10 two-byte letters", "éééééééééé", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate name per case, so a user made by an accepted password cannot hide whether a
    // refused one made any.
    const std::string user = std::string("u-") + c.name;
    auto set = set_password(db_, user, c.password);
    EXPECT_EQ(set.has_value(), c.accepted);
    auto id = user_id(db_, user);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->has_value(), c.accepted);  // a refused password makes no user
    if (!c.accepted) {
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().kind, AccountErrorKind::PasswordTooShort);
      EXPECT_EQ(to_string(set.error()), "password too short: at least 10 characters");
    }
  }
}

TEST_F(Users, SettingAPasswordMakesUsersAndKeepsRoles) {
  // This user exists beforehand with a role of its own and no password, so the call has to update
  // the row and leave the role alone.
  exec("INSERT INTO users (name, role) VALUES ('boss', 'admin')");
  ASSERT_TRUE(set_password(db_, "newcomer", "correct horse").has_value());
  ASSERT_TRUE(set_password(db_, "boss", "correct horse").has_value());
  EXPECT_EQ(text_of("SELECT role FROM users WHERE name = 'newcomer'"), "user");
  EXPECT_EQ(text_of("SELECT role FROM users WHERE name = 'boss'"), "admin");
  EXPECT_EQ(account_status(db_, "boss"), (AccountStatus{0, true}));
}

TEST_F(Users, StoredHashIsStandardArgon2id) {
  // The CLI takes the salt as an argument: draw until it holds no NUL byte.
  std::string stored;
  std::string salt;
  // About 6 in 100 random 16-byte salts contain a NUL (1 - (255/256)^16), so 40 draws in a row
  // failing is next to impossible.
  for (int attempt = 0; attempt < 40; ++attempt) {
    ASSERT_TRUE(set_password(db_, "ann", "open sesame!").has_value());
    stored = stored_hash("ann").value_or("");
    ASSERT_TRUE(stored.starts_with(kPrefix)) << stored;
    // The next '$' separates salt from hash. Base64 carries 6 bits per character, so without
    // padding 16 bytes take 22 characters and 32 bytes take 43.
    const auto dollar = stored.find('$', kPrefix.size());
    ASSERT_NE(dollar, std::string::npos);
    EXPECT_EQ(dollar - kPrefix.size(), 22u);        // 16 bytes of salt
    EXPECT_EQ(stored.size() - dollar - 1, 43u);     // 32 bytes of hash
    salt = base64_decode(std::string_view(stored).substr(kPrefix.size(), 22));
    ASSERT_EQ(salt.size(), 16u);
    if (salt.find('\0') == std::string::npos) break;
  }
  ASSERT_EQ(salt.find('\0'), std::string::npos);

  // Given the same salt, password and parameters, the command prints the full encoded string with
  // -e, so one comparison covers the header, the salt and the hash.
  auto independent = run_program(
      tmp_.path(), {"argon2", salt, "-id", "-t", "2", "-k", "19456", "-p", "1", "-l", "32", "-e"}, "open sesame!");
  ASSERT_TRUE(independent.has_value()) << "the argon2 command failed or is missing (scripts/setup installs it)";
  EXPECT_EQ(*independent, stored);

  ASSERT_TRUE(set_password(db_, "ann", "open sesame!").has_value());
  EXPECT_NE(stored_hash("ann"), stored);  // a new salt each time
  EXPECT_EQ(verify_password(db_, "ann", "open sesame!"), true);
  EXPECT_EQ(verify_password(db_, "ann", "open sesame?"), false);
}

TEST_F(Users, HashesOfOtherParametersAndVariantsStillVerify) {
  exec("INSERT INTO users (name, role) VALUES ('old', 'user')");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Variant, version, memory, passes and lanes differ from the current ones, so verifying works
  // only if they are read from the stored string. The command takes the version in hexadecimal: 10
  // means 16.
  const Case cases[] = {
      {"argon2i version 16", {"-i", "-v", "10", "-t", "3", "-k", "4096"}},
      {"argon2d", {"-d", "-t", "1", "-k", "8192"}},
      {"argon2id other memory", {"-id", "-t", "3", "-k", "65536", "-p", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first entry is the program name and the second the salt, which the command expects
    // before its options.
    std::vector<std::string> args = {"argon2", "some salt here"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("-e");
    auto hash = run_program(tmp_.path(), args, "legacy secret");
    ASSERT_TRUE(hash.has_value());
    set_hash("old", *hash);
    EXPECT_EQ(verify_password(db_, "old", "legacy secret"), true);
    EXPECT_EQ(verify_password(db_, "old", "legacy secreT"), false);
  }
  // Text that is no usable hash refuses the password instead of reporting an error, even when it
  // opens with the right parameters but breaks off after them.
  for (const char* garbage : {"", "plain text", "$argon2id$v=19$m=19456,t=2,p=1$broken", "$scrypt$x"}) {
    SCOPED_TRACE(garbage);
    set_hash("old", garbage);
    EXPECT_EQ(verify_password(db_, "old", "legacy secret"), false);
  }
}

TEST_F(Users, UnknownNamesCostOneCheckToo) {
  ASSERT_TRUE(set_password(db_, "ann", "open sesame!").has_value());
  exec("INSERT INTO users (name, role) VALUES ('nopass', 'user')");
  struct Case {
    const char* name;
    const char* user;
    const char* password;
  };
  // Three ways to be refused that must cost the same. If a missing user or a missing password
  // returned early, the count would stay unchanged and the answer would come noticeably sooner.
  const Case cases[] = {
      {"wrong password", "ann", "open sesame?"},
      {"no such user", "nobody", "open sesame!"},
      {"user without a password", "nopass", "open sesame!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = password_checks();
    EXPECT_EQ(verify_password(db_, c.user, c.password), false);
    EXPECT_EQ(password_checks(), before + 1);
  }
}

TEST_F(Users, KeysAreRandomAndOnlyTheirDigestIsStored) {
  // The user does not exist yet: create_key makes it with the role 'user'. The blanks and the tab
  // around the label are trimmed before it is stored.
  auto made = create_key(db_, "ann", "  my phone \t");
  ASSERT_TRUE(made.has_value()) << to_string(made.error());
  // Three characters of prefix and 64 hex digits, which is 32 bytes.
  ASSERT_EQ(made->key.size(), 67u);
  EXPECT_TRUE(made->key.starts_with("tk_"));
  EXPECT_TRUE(std::all_of(made->key.begin() + 3, made->key.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << made->key;

  // The key goes in without a line end, since one more byte would change the digest. The command
  // prints a file name after the digest, hence the cut to 64 characters.
  auto digest = run_program(tmp_.path(), {"sha256sum"}, made->key);
  ASSERT_TRUE(digest.has_value());
  const std::string expected = digest->substr(0, 64);
  EXPECT_EQ(key_hash(made->key), expected);
  EXPECT_EQ(text_of("SELECT key_hash FROM api_keys WHERE id = " + std::to_string(made->id)), expected);
  EXPECT_EQ(text_of("SELECT label FROM api_keys"), "my phone");
  // Searches digest and label together for the hex part of the key: no match means the key itself
  // is in neither column.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_keys WHERE instr(key_hash || label, '" + made->key.substr(3) + "')"), 0);
  EXPECT_EQ(text_of("SELECT role FROM users WHERE name = 'ann'"), "user");

  auto second = create_key(db_, "ann", "car");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->key, made->key);
}

TEST_F(Users, KeyLimit) {
  // The limit is inclusive: with 3 allowed, the third key still goes in and the fourth is refused
  // without adding a row.
  for (int i = 0; i < 3; ++i) {
    auto added = add_key_limited(db_, "ann", "device " + std::to_string(i), 3);
    ASSERT_TRUE(added.has_value()) << i;
  }
  auto fourth = add_key_limited(db_, "ann", "one too many", 3);
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(fourth.error().kind, AccountErrorKind::TooManyKeys);
  EXPECT_EQ(to_string(fourth.error()),
            "already 3 device keys, the most allowed ([limits] device_keys_per_user = 3): revoke one first (tavro "
            "user key list / revoke)");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_keys"), 3);

  // A limit of 0 refuses even the first key, and the error reports the 0 keys held.
  auto none_allowed = add_key_limited(db_, "bob", "phone", 0);
  ASSERT_FALSE(none_allowed.has_value());
  EXPECT_EQ(none_allowed.error().kind, AccountErrorKind::TooManyKeys);
  EXPECT_EQ(none_allowed.error().have, 0u);
  EXPECT_EQ(account_status(db_, "bob"), (AccountStatus{0, false}));
}

TEST_F(Users, VerifyingAKeyRecordsItsUseAtMostOnceAMinute) {
  auto made = create_key(db_, "ann", "phone");
  ASSERT_TRUE(made.has_value());
  std::string upper = made->key;
  // Keys must match byte for byte: neither letter case nor a leading blank is forgiven, unlike the
  // label, which is trimmed.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(verify_key(db_, upper).value(), std::nullopt);
  EXPECT_EQ(verify_key(db_, " " + made->key).value(), std::nullopt);

  // A fixed time passed in makes the one-minute limit exact to the second.
  const std::int64_t t = 1'700'000'000;
  auto first = verify_key(db_, made->key, t);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->id, made->id);
  EXPECT_EQ((*first)->user, "ann");
  EXPECT_EQ((*first)->label, "phone");
  // The result carries the stamp from before this use, so the first use shows none although t is
  // recorded by then, as the first step below expects.
  EXPECT_EQ((*first)->last_used_at, std::nullopt);

  struct Step {
    const char* name;
    std::int64_t now;
    std::int64_t recorded_after;
  };
  // The gap is measured from the last stamp written, not the last use. Use at t + 59 writes
  // nothing, t + 60 is written, and t + 120 is again 60 after that. An earlier clock never moves
  // the stamp back.
  const Step steps[] = {
      {"59 s later: not written", t + 59, t},
      {"60 s later: written", t + 60, t + 60},
      {"clock went backwards: not written", t - 500, t + 60},
      {"a minute after the last write", t + 120, t + 120},
  };
  // Carries the stored stamp from one step to the next, so the steps depend on their order.
  std::int64_t recorded = t;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto used = verify_key(db_, made->key, s.now);
    ASSERT_TRUE(used.has_value() && used->has_value());
    EXPECT_EQ((*used)->last_used_at, recorded);  // as it was before this use
    EXPECT_EQ(scalar("SELECT last_used_at FROM api_keys"), s.recorded_after);
    recorded = s.recorded_after;
  }
}

TEST_F(Users, RevokingListingAndStatus) {
  // An unknown name is no error: it has no keys and no password.
  EXPECT_EQ(list_keys(db_, "nobody").value(), std::vector<DeviceKey>{});
  EXPECT_EQ(account_status(db_, "nobody"), (AccountStatus{0, false}));

  auto ann1 = create_key(db_, "ann", "phone");
  auto ann2 = create_key(db_, "ann", "car");
  auto bob = create_key(db_, "bob", "desk");
  ASSERT_TRUE(ann1 && ann2 && bob);
  // Only the second key is used, so the listing has one key with a stamp and one without.
  ASSERT_TRUE(verify_key(db_, ann2->key, 1'700'000'000).has_value());

  auto listed = list_keys(db_, "ann");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, ann1->id);
  EXPECT_EQ((*listed)[0].label, "phone");
  EXPECT_EQ((*listed)[0].last_used_at, std::nullopt);
  EXPECT_EQ((*listed)[1].label, "car");
  EXPECT_EQ((*listed)[1].last_used_at, 1'700'000'000);
  // Creation time comes from the real clock, so a few seconds of difference are allowed.
  EXPECT_LE(std::abs((*listed)[0].created_at - now_secs()), 5);
  EXPECT_EQ(account_status(db_, "ann"), (AccountStatus{2, false}));

  EXPECT_EQ(revoke_key(db_, "ann", bob->id), false);  // bob's key, not ann's
  // Refusing to revoke must also leave the key working for its owner.
  EXPECT_TRUE(verify_key(db_, bob->key).value().has_value());
  EXPECT_EQ(revoke_key(db_, "ann", ann1->id), true);
  EXPECT_EQ(verify_key(db_, ann1->key).value(), std::nullopt);
  // The key is already gone, so the second attempt reports false.
  EXPECT_EQ(revoke_key(db_, "ann", ann1->id), false);
  EXPECT_EQ(account_status(db_, "ann"), (AccountStatus{1, false}));
}

TEST_F(Users, LoginCacheSparesTheCheckOnlyForRecentSuccess) {
  ASSERT_TRUE(set_password(db_, "ann", "first password").has_value());
  auto cache = new_login_cache(300s);
  // Every later time is an offset from this one, so ages up to 1001 seconds need no waiting.
  const auto t0 = LoginCache::Clock::now();

  // The first login finds an empty cache, runs the full check and leaves one entry stamped t0.
  EXPECT_EQ(login_cached(cache, db_, "ann", "first password", t0), true);
  EXPECT_EQ(cache.entry_count(), 1u);
  // The password changes; the cache still knows the old one for its life.
  ASSERT_TRUE(set_password(db_, "ann", "second password").has_value());

  struct Step {
    const char* name;
    LoginCache::Clock::time_point at;
    const char* password;
    bool expected;
    bool checked;  // an Argon2id check ran
  };
  // The steps share one cache and build on each other. The entry of t0 answers for the old
  // password at 10 seconds, while at exactly 300 it no longer counts and the full check refuses.
  // Logging in with the new password adds an entry without displacing the old one.
  const Step steps[] = {
      {"same password soon after: from the cache", t0 + 10s, "first password", true, false},
      {"stamp in the future counts as age 0", t0 - 5s, "first password", true, false},
      {"wrong password: checked in full", t0 + 20s, "wrong password", false, true},
      {"failures are not cached", t0 + 21s, "wrong password", false, true},
      {"new password: checked, then cached", t0 + 30s, "second password", true, true},
      {"new password again: cached", t0 + 40s, "second password", true, false},
      {"old entry aged out: checked and refused", t0 + 300s, "first password", false, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto before = password_checks();
    EXPECT_EQ(login_cached(cache, db_, "ann", s.password, s.at), s.expected);
    // A cached answer and a full check both return true, so only the counter tells them apart.
    EXPECT_EQ(password_checks() - before, s.checked ? 1u : 0u);
  }

  // A success prunes entries that have aged out, whoever they belong to.
  ASSERT_TRUE(set_password(db_, "bob", "bob's password").has_value());
  // At 1000 seconds both of ann's entries are older than 300 and are dropped, which leaves only
  // the one just added for bob.
  EXPECT_EQ(login_cached(cache, db_, "bob", "bob's password", t0 + 1000s), true);
  EXPECT_EQ(cache.entry_count(), 1u);
  // The name is part of the key: bob's password is not ann's.
  EXPECT_EQ(login_cached(cache, db_, "ann", "bob's password", t0 + 1001s), false);

  // A time to live of 0 caches nothing.
  auto off = new_login_cache(0s);
  // Both rounds use the same time, so the second would be a hit at age 0 with any longer life.
  // Here it has to run the check again.
  for (int i = 0; i < 2; ++i) {
    const auto before = password_checks();
    EXPECT_EQ(login_cached(off, db_, "bob", "bob's password", t0), true);
    EXPECT_EQ(password_checks() - before, 1u);
  }
}

}  // namespace
}  // namespace tavro_core::library::users
