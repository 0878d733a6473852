#pragma once
// Accounts of the server: passwords kept as Argon2id hashes, device keys
// kept only as their SHA-256 digests, and the sign-in cache that spares a
// client that sends its password with every request one Argon2id check per
// request. Neither a password nor a key is ever logged; a key is shown to its
// owner once, by the caller, when it is made.

#include "library/db/db.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavro_core::library::users {

// Counted in Unicode scalar values, not bytes.
inline constexpr std::size_t MIN_PASSWORD_CHARS = 10;

enum class AccountErrorKind {
  Db,                // the database failed
  PasswordTooShort,  // fewer than MIN_PASSWORD_CHARS characters
  Hashing,           // the Argon2id hasher failed
  TooManyKeys,       // the user already has the most keys allowed
  NoRandom,          // the operating system gave no random numbers for a salt or a key
};

struct AccountError {
  AccountErrorKind kind = AccountErrorKind::Db;
  DbError db;                // Db
  std::string hasher;        // Hashing: the hasher's message
  std::uint64_t have = 0;    // TooManyKeys: the user's key count
  std::uint32_t most = 0;    // TooManyKeys: the limit

  static AccountError from_db(DbError error);
  static AccountError of(AccountErrorKind kind);
};

std::string to_string(const AccountError& error);

// One of a user's device keys as listed; the key itself cannot be read back.
struct DeviceKey {
  std::int64_t id = 0;
  std::string label;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;  // absent: never used
  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

// What a valid device key unlocks.
struct VerifiedKey {
  std::int64_t id = 0;
  std::string user;
  std::string label;
  std::optional<std::int64_t> last_used_at;  // as it was before this use
};

// A key just made: "tk_" and 64 lower-case hexadecimal digits. Show it once.
struct NewKey {
  std::string key;
  std::int64_t id = 0;
};

struct AccountStatus {
  std::uint64_t keys = 0;
  bool has_password = false;
  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string key_hash(std::string_view text);

// The user's id; a new name becomes a user with the role "user", an existing
// one keeps its role.
sql::Result<UserId> ensure_user(sql::WriteTxn& txn, std::string_view name);

// Hashes the password with a new random salt and stores it, making the user
// when the name is new. A short password changes nothing.
std::expected<void, AccountError> set_password(LibraryDb& db, std::string_view name, std::string_view password);

// True when the user exists, has a password and it matches. An unknown name
// or a user without a password costs one Argon2id check all the same, so the
// answer's timing does not tell which names exist. A stored hash that cannot
// be parsed answers false.
sql::Result<bool> verify_password(LibraryDb& db, std::string_view name, std::string_view password);

// How many Argon2id checks this process has run (a diagnostic; the tests
// use it to see that an unknown name is checked too).
std::uint64_t password_checks();

class LoginCache;

// A password check in two steps, so that the Argon2id part (tens of
// milliseconds) can run after the caller gave the database back:
// begin_login answers from the cache or reads the stored hash (it needs the
// database); finish_login checks that hash, costing the same for an unknown
// name, and notes a pass in the cache (it does not touch the database).
// login_cached is the two in a row.
struct PendingLogin {
  bool cached = false;                // passed through the cache: nothing left to check
  std::optional<std::string> stored;  // the stored hash; none: no such user, or no password
};
sql::Result<PendingLogin> begin_login(LoginCache& cache, LibraryDb& db, std::string_view name,
                                      std::string_view password, std::chrono::steady_clock::time_point now);
bool finish_login(LoginCache& cache, const PendingLogin& pending, std::string_view name, std::string_view password,
                  std::chrono::steady_clock::time_point now);

// A password check through the cache: a name and password that passed in
// full less than the time to live ago pass at once; anything else is checked
// in full, outside the cache's lock. Failures are never cached.
sql::Result<bool> login_cached(LoginCache& cache, LibraryDb& db, std::string_view name, std::string_view password);
sql::Result<bool> login_cached(LoginCache& cache, LibraryDb& db, std::string_view name, std::string_view password,
                               std::chrono::steady_clock::time_point now);

// Recent successful password sign-ins, kept in memory only.
//
// Thread model: shared by all request threads of the server. `mutex_` is held
// for the look-up and for the update only, never during an Argon2id check.
// Passwords are kept as HMAC-SHA-256 under a random key of this process, so a
// memory dump cannot be matched against a list of common passwords.
class LoginCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginCache(Clock::duration time_to_live) : ttl_(time_to_live) {}
  LoginCache(const LoginCache&) = delete;
  LoginCache& operator=(const LoginCache&) = delete;

  Clock::duration time_to_live() const { return ttl_; }
  std::size_t entry_count() const;

 private:
  friend sql::Result<PendingLogin> begin_login(LoginCache&, LibraryDb&, std::string_view, std::string_view,
                                               Clock::time_point);
  friend bool finish_login(LoginCache&, const PendingLogin&, std::string_view, std::string_view, Clock::time_point);

  struct Entry {
    std::array<unsigned char, 32> mac{};
    Clock::time_point passed_at;  // when this name and password last passed in full
  };

  const Clock::duration ttl_;
  mutable std::mutex mutex_;  // guards entries_
  std::unordered_map<std::string, std::vector<Entry>> entries_;  // by user name
};

// An empty cache; the server makes its one with 300 s.
inline LoginCache new_login_cache(LoginCache::Clock::duration time_to_live) { return LoginCache(time_to_live); }

// Makes a key from 32 random bytes and stores its digest with the trimmed
// label, making the user when the name is new. No random numbers, no key.
std::expected<NewKey, AccountError> create_key(LibraryDb& db, std::string_view name, std::string_view label);

// create_key unless the user already has `most` keys or more (0 allows
// none); counted and inserted in one transaction.
std::expected<NewKey, AccountError> add_key_limited(LibraryDb& db, std::string_view name, std::string_view label,
                                                    std::uint32_t most);

// The key's owner when the text is exactly a stored key. Records the use at
// most once a minute (a clock that went backwards records nothing).
sql::Result<std::optional<VerifiedKey>> verify_key(LibraryDb& db, std::string_view key);
sql::Result<std::optional<VerifiedKey>> verify_key(LibraryDb& db, std::string_view key, std::int64_t now);

// Deletes the user's key with this id; false when the user has no such key.
sql::Result<bool> revoke_key(LibraryDb& db, std::string_view name, std::int64_t key_id);

// The user's keys by id; empty for a name that is not a user.
sql::Result<std::vector<DeviceKey>> list_keys(LibraryDb& db, std::string_view name);

// Key count and whether a password is set; 0 and false for an unknown name.
sql::Result<AccountStatus> account_status(LibraryDb& db, std::string_view name);

}  // namespace tavro_core::library::users
