/*
 * Keeps user accounts in SQLite: Argon2 password hashes in `users`, SHA-256 digests of device keys
 * in `api_keys`. A password check runs in two halves: begin_login looks in the cache and otherwise
 * reads the stored hash, then finish_login does the slow hashing without the database and
 * remembers a pass. Both halves share the LoginCache and its mutex, and compare MACs made under
 * one key per process. Functions that write open their own write transaction, pass it to helpers
 * such as ensure_user and insert_key, and commit last, so a new user and its first key or password
 * are stored together. Database failures travel up as values, wrapped in AccountError where other
 * failures are possible too.
 */
#include "library/db/users.h"

#include "base/text.h"
#include "library/db/ids.h"
#include "library/db/rows.h"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <atomic>
#include <cassert>

namespace tavro_core::library::users {
namespace {

// Argon2id, version 19, 19456 KiB, 2 passes, 1 lane, 16-byte salt, 32-byte hash.
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Checked in place of a missing hash, so that an unknown name costs what a
// known one does. Its password was random and is not kept; the answer is
// false whatever this check says.
constexpr const char* kStandIn =
    "$argon2id$v=19$m=19456,t=2,p=1$dGF2cm8tbm8tc3VjaC11c2Vy$fMAWgH7X/lxclqO9d/wUsyH4xVm0Q2uyM/pe8eT0m7k";

// Least number of seconds between two writes of a key's last_used_at.
constexpr std::int64_t kKeyUseRecordSecs = 60;
constexpr std::size_t kKeyBytes = 32;

// Shared by all threads. Relaxed order is enough, because the number guards no other data.
std::atomic<std::uint64_t> checks_run{0};

// Each call moves `pos` past one code point and adds one to `n`, so an "é" stored as two UTF-8
// bytes counts once. The loop ends because `pos` is advanced by reference.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) text::next_code_point(text, pos);
  return n;
}

// The result is the library's text form, which holds variant, version, parameters, salt and hash.
// A later check therefore needs this one string and no separate salt column.
std::expected<std::string, std::string> hash_password(std::string_view password,
                                                      const std::array<unsigned char, kSaltBytes>& salt) {
  // This length includes the terminating NUL that the library writes.
  const std::size_t length = argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id);
  std::string encoded(length, '\0');
  const int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(),
                                       salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  // Cut at the NUL, so that no zero byte becomes part of the stored text.
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return encoded;
}

// The variant is read from the stored string; the library reads version,
// parameters and salt and compares in constant time.
bool matches(const std::string& encoded, std::string_view password) {
  checks_run.fetch_add(1, std::memory_order_relaxed);
  argon2_type type;
  // The closing "$" matters: "$argon2id$" does not start with "$argon2i$", so the order of these
  // tests is free.
  if (encoded.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (encoded.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (encoded.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return false;
  }
  // A string the library cannot decode gives an error code other than ARGON2_OK, and so counts as
  // no match.
  return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

// The process's key for the login cache; none when the system gave no
// random numbers, and then nothing is cached.
const std::optional<std::array<unsigned char, 32>>& cache_key() {
  // Initialised once, even when several threads arrive together. A failed draw is kept as well:
  // the cache then stays off until the process restarts.
  static const std::optional<std::array<unsigned char, 32>> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return std::optional<std::array<unsigned char, 32>>{};
    return std::optional<std::array<unsigned char, 32>>(k);
  }();
  return key;
}

// Empty when there is no process key or the HMAC fails. Callers take that as "do not use the
// cache", not as a wrong password.
std::optional<std::array<unsigned char, 32>> password_mac(std::string_view password) {
  const auto& key = cache_key();
  if (!key) return std::nullopt;
  std::array<unsigned char, 32> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(password.data()), password.size(), mac.data(), &length) == nullptr ||
      length != mac.size()) {
    return std::nullopt;
  }
  return mac;
}

// The text is 67 characters long: "tk_" and two hexadecimal digits for each of the 32 bytes.
std::optional<std::string> new_key_text() {
  std::array<unsigned char, kKeyBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string key = "tk_" + ids::hex_encode(raw);
  // Wipes the raw bytes from the stack; a plain fill could be optimised away because the array is
  // not read again.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

// Works inside the caller's transaction and does not commit, so the user row that ensure_user may
// add and the key row stand or fall together.
std::expected<std::int64_t, AccountError> insert_key(sql::WriteTxn& txn, std::string_view name,
                                                     std::string_view label, const std::string& key) {
  auto user = ensure_user(txn, name);
  if (!user) return std::unexpected(AccountError::from_db(user.error()));
  auto stmt = txn.connection().prepare(
      "INSERT INTO api_keys (user_id, label, key_hash, created_at) VALUES (?1, ?2, ?3, ?4) RETURNING id");
  if (!stmt) return std::unexpected(AccountError::from_db(stmt.error()));
  // The digest is bound, not the key, so the database cannot give the key back. The label is
  // trimmed here for both functions that make keys.
  if (auto b = stmt->bind_all(user->value, text::trim(label), key_hash(key), now_secs()); !b) {
    return std::unexpected(AccountError::from_db(b.error()));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(AccountError::from_db(row.error()));
  if (!*row) return std::unexpected(AccountError::from_db(DbError::sqlite(SQLITE_DONE, "insert returned no id")));
  // Read while the returned row is current; the statement is run on afterwards.
  auto id = stmt->i64(0);
  if (!id) return std::unexpected(AccountError::from_db(id.error()));
  if (auto s = stmt->run(); !s) return std::unexpected(AccountError::from_db(s.error()));
  return *id;
}

// Keys of the user with this name, counted inside the caller's transaction.
sql::Result<std::uint64_t> key_count(sql::Connection& conn, std::string_view name) {
  // COUNT without GROUP BY gives one row even when nothing matches, so an unknown name yields 0
  // and the missing-row case needs no branch.
  auto stmt = conn.prepare("SELECT COUNT(*) FROM api_keys k JOIN users u ON u.id = k.user_id WHERE u.name = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, name); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return stmt->size(0);
}

}  // namespace

AccountError AccountError::from_db(DbError error) {
  AccountError e = of(AccountErrorKind::Db);
  e.db = std::move(error);
  return e;
}

// Sets the kind and leaves the other fields at their defaults; the caller fills in those that its
// kind uses, such as `have` and `most`.
AccountError AccountError::of(AccountErrorKind kind) {
  AccountError e;
  e.kind = kind;
  return e;
}

std::string to_string(const AccountError& error) {
  switch (error.kind) {
    case AccountErrorKind::Db: return library::to_string(error.db);
    case AccountErrorKind::PasswordTooShort:
      return fmt::format("password too short: at least {} characters", MIN_PASSWORD_CHARS);
    case AccountErrorKind::Hashing: return fmt::format("password hashing failed: {}", error.hasher);
    case AccountErrorKind::TooManyKeys:
      return fmt::format(
          "already {} device keys, the most allowed ([limits] device_keys_per_user = {}): revoke one first (tavro "
          "user key list / revoke)",
          error.have, error.most);
    case AccountErrorKind::NoRandom: return "the operating system gave no random numbers";
  }
  // Reached only by a value outside the enumeration, since each named kind returns above.
  return {};
}

// Needs no salt and no slow hash, because keys made here come from 32 random bytes and cannot be
// guessed from a word list. The digest must be the same each time, as verify_key finds the row by
// equality.
std::string key_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 of memory cannot fail short of a broken OpenSSL build.
  [[maybe_unused]] const int ok = EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  assert(ok == 1 && length == 32);
  return ids::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

sql::Result<UserId> ensure_user(sql::WriteTxn& txn, std::string_view name) {
  // On a conflict the name is set to itself. That changes no data, but makes RETURNING yield the
  // existing row's id; DO NOTHING would return no row. SQLite requires a unique constraint on
  // `name` for this clause.
  auto stmt = txn.connection().prepare(
      "INSERT INTO users (name, role) VALUES (?1, 'user') ON CONFLICT (name) DO UPDATE SET name = excluded.name "
      "RETURNING id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, name); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError::sqlite(SQLITE_DONE, "insert returned no id"));
  auto id = stmt->i64(0);
  if (!id) return std::unexpected(id.error());
  if (auto s = stmt->run(); !s) return std::unexpected(s.error());
  return UserId{*id};
}

// The length test, the salt and the slow hash all come before begin_write, so the write lock is
// not held while Argon2 runs, and a failure in any of them leaves the database untouched.
std::expected<void, AccountError> set_password(LibraryDb& db, std::string_view name, std::string_view password) {
  // Nine two-byte letters are 18 bytes but 9 characters, and are refused; ten characters pass.
  if (count_chars(password) < MIN_PASSWORD_CHARS) {
    return std::unexpected(AccountError::of(AccountErrorKind::PasswordTooShort));
  }
  std::array<unsigned char, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return std::unexpected(AccountError::of(AccountErrorKind::NoRandom));
  }
  auto encoded = hash_password(password, salt);
  if (!encoded) {
    AccountError e = AccountError::of(AccountErrorKind::Hashing);
    e.hasher = std::move(encoded.error());
    return std::unexpected(std::move(e));
  }

  auto txn = db.begin_write();
  if (!txn) return std::unexpected(AccountError::from_db(txn.error()));
  // Makes sure the row exists, so that the UPDATE below has one to change even for a new name.
  auto user = ensure_user(*txn, name);
  if (!user) return std::unexpected(AccountError::from_db(user.error()));
  auto stmt = txn->connection().prepare("UPDATE users SET password_hash = ?2 WHERE id = ?1");
  if (!stmt) return std::unexpected(AccountError::from_db(stmt.error()));
  if (auto b = stmt->bind_all(user->value, *encoded); !b) return std::unexpected(AccountError::from_db(b.error()));
  if (auto s = stmt->run(); !s) return std::unexpected(AccountError::from_db(s.error()));
  if (auto s = txn->commit(); !s) return std::unexpected(AccountError::from_db(s.error()));
  return {};
}

namespace {

// An unknown name and a user whose hash is NULL both come back as an empty optional, so callers
// cannot tell them apart. A database failure stays a separate error.
sql::Result<std::optional<std::string>> stored_hash(LibraryDb& db, std::string_view name) {
  auto stmt = db.prepare("SELECT password_hash FROM users WHERE name = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, name); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto hash = stmt->opt_text(0);
  if (!hash) return std::unexpected(hash.error());
  return std::move(*hash);
}

// Needs no database, so finish_login can call it after the caller has released the connection.
bool check_stored_hash(const std::optional<std::string>& stored, std::string_view password) {
  if (!stored) {
    (void)matches(kStandIn, password);  // spent for its time, not its answer
    return false;
  }
  return matches(*stored, password);
}

}  // namespace

sql::Result<bool> verify_password(LibraryDb& db, std::string_view name, std::string_view password) {
  auto stored = stored_hash(db, name);  // the statement is reset before the slow part
  if (!stored) return std::unexpected(stored.error());
  return check_stored_hash(*stored, password);
}

std::uint64_t password_checks() { return checks_run.load(std::memory_order_relaxed); }

// Sums the entries over all names. Expired ones are included until the next full check that passes
// sweeps them out in finish_login.
std::size_t LoginCache::entry_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [name, entries] : entries_) n += entries.size();
  return n;
}

sql::Result<bool> login_cached(LoginCache& cache, LibraryDb& db, std::string_view name, std::string_view password) {
  return login_cached(cache, db, name, password, LoginCache::Clock::now());
}

namespace {

// The comparison is strict: with a time to live of 300 s, an age of 299 s is fresh and 300 s is
// not. With 0 nothing is fresh, which turns the cache off. A stamp can lie after `now` when
// another thread read the clock later but took the lock first.
bool fresh_in(const LoginCache::Clock::duration ttl, LoginCache::Clock::time_point passed_at,
              LoginCache::Clock::time_point now) {
  // A time stamp later than `now` counts as age 0.
  const auto age = passed_at > now ? LoginCache::Clock::duration::zero() : now - passed_at;
  return age < ttl;
}

}  // namespace

// A cache hit returns without touching the database. Anything else, including a missing MAC, falls
// through to reading the stored hash. The password is not judged here; an unknown name gives a
// PendingLogin with no hash rather than an error.
sql::Result<PendingLogin> begin_login(LoginCache& cache, LibraryDb& db, std::string_view name,
                                      std::string_view password, LoginCache::Clock::time_point now) {
  PendingLogin pending;
  if (const auto mac = password_mac(password)) {
    // Held to the end of this block, so it is released before the database read below.
    std::lock_guard lock(cache.mutex_);
    if (auto it = cache.entries_.find(std::string(name)); it != cache.entries_.end()) {
      for (const auto& e : it->second) {
        // The MACs are compared in constant time. An expired match is passed over, not removed;
        // removal is left to finish_login.
        if (CRYPTO_memcmp(e.mac.data(), mac->data(), mac->size()) == 0 && fresh_in(cache.ttl_, e.passed_at, now)) {
          pending.cached = true;
          return pending;
        }
      }
    }
  }
  auto stored = stored_hash(db, name);
  if (!stored) return std::unexpected(stored.error());
  pending.stored = std::move(*stored);
  return pending;
}

// Must be given the same name and password as the begin_login call that made `pending`, since a
// cached pass is accepted here without looking at them again.
bool finish_login(LoginCache& cache, const PendingLogin& pending, std::string_view name, std::string_view password,
                  LoginCache::Clock::time_point now) {
  // A hit does not renew passed_at. The time to live runs from the last full check, so a client
  // that signs in every second is still checked in full once it has run out.
  if (pending.cached) return true;
  // Leaves before any change to the cache, so wrong passwords take up no memory in it.
  if (!check_stored_hash(pending.stored, password)) return false;
  const auto mac = password_mac(password);
  // The password was right; it just cannot be remembered.
  if (!mac) return true;

  std::lock_guard lock(cache.mutex_);
  // Sweeps the expired entries of all users, not just this one, so names that stop signing in do
  // not pile up. It runs before `entries` is taken below, because erasing that user's map node
  // would leave the reference dangling.
  for (auto it = cache.entries_.begin(); it != cache.entries_.end();) {
    std::erase_if(it->second, [&](const LoginCache::Entry& e) { return !fresh_in(cache.ttl_, e.passed_at, now); });
    it = it->second.empty() ? cache.entries_.erase(it) : std::next(it);
  }
  auto& entries = cache.entries_[std::string(name)];
  for (auto& e : entries) {
    // Two requests with the same password can both miss the cache and both check in full. The
    // second finds the first one's entry here and restamps it instead of adding a duplicate.
    if (CRYPTO_memcmp(e.mac.data(), mac->data(), mac->size()) == 0) {
      e.passed_at = now;
      return true;
    }
  }
  entries.push_back(LoginCache::Entry{*mac, now});
  return true;
}

sql::Result<bool> login_cached(LoginCache& cache, LibraryDb& db, std::string_view name, std::string_view password,
                               LoginCache::Clock::time_point now) {
  // Both halves get the same `now`, so an entry's age counts from the start of the sign-in, not
  // from the end of the hashing.
  auto pending = begin_login(cache, db, name, password, now);
  if (!pending) return std::unexpected(pending.error());
  return finish_login(cache, *pending, name, password, now);
}

// The key is drawn before the transaction opens, so a lack of random numbers takes no write lock.
// The text is handed out after the commit, so a caller does not receive a key that was not stored.
std::expected<NewKey, AccountError> create_key(LibraryDb& db, std::string_view name, std::string_view label) {
  auto key = new_key_text();
  if (!key) return std::unexpected(AccountError::of(AccountErrorKind::NoRandom));
  auto txn = db.begin_write();
  if (!txn) return std::unexpected(AccountError::from_db(txn.error()));
  auto id = insert_key(*txn, name, label, *key);
  if (!id) return std::unexpected(id.error());
  if (auto s = txn->commit(); !s) return std::unexpected(AccountError::from_db(s.error()));
  return NewKey{std::move(*key), *id};
}

std::expected<NewKey, AccountError> add_key_limited(LibraryDb& db, std::string_view name, std::string_view label,
                                                    std::uint32_t most) {
  // Counted and inserted under one write lock, so two concurrent adds cannot
  // both pass the limit.
  auto txn = db.begin_write();
  if (!txn) return std::unexpected(AccountError::from_db(txn.error()));
  auto have = key_count(txn->connection(), name);
  if (!have) return std::unexpected(AccountError::from_db(have.error()));
  // With `most` = 3, a user with 2 keys gets a third and a user with 3 is refused. A user left
  // with 5 by a lowered limit is refused too, but keeps those keys.
  if (*have >= most) {
    AccountError e = AccountError::of(AccountErrorKind::TooManyKeys);
    e.have = *have;
    e.most = most;
    return std::unexpected(std::move(e));
  }
  // Drawn after the count, so a refused request uses no random numbers.
  auto key = new_key_text();
  if (!key) return std::unexpected(AccountError::of(AccountErrorKind::NoRandom));
  auto id = insert_key(*txn, name, label, *key);
  if (!id) return std::unexpected(id.error());
  if (auto s = txn->commit(); !s) return std::unexpected(AccountError::from_db(s.error()));
  return NewKey{std::move(*key), *id};
}

sql::Result<std::optional<VerifiedKey>> verify_key(LibraryDb& db, std::string_view key) {
  return verify_key(db, key, now_secs());
}

sql::Result<std::optional<VerifiedKey>> verify_key(LibraryDb& db, std::string_view key, std::int64_t now) {
  // Found by its digest: how long the look-up takes depends on the digest,
  // which tells nothing about the key.
  VerifiedKey found;
  {
    // The surrounding block destroys this read statement before the write transaction below
    // begins.
    auto stmt = db.prepare(
        "SELECT k.id, u.name, k.label, k.last_used_at FROM api_keys k JOIN users u ON u.id = k.user_id "
        "WHERE k.key_hash = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, key_hash(key)); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // An unknown key is an empty answer, not an error, and leads to no write.
    if (!*row) return std::optional<VerifiedKey>{};
    auto id = stmt->i64(0);
    if (!id) return std::unexpected(id.error());
    auto user = stmt->text(1);
    if (!user) return std::unexpected(user.error());
    auto label = stmt->text(2);
    if (!label) return std::unexpected(label.error());
    auto used = stmt->opt_i64(3);
    if (!used) return std::unexpected(used.error());
    found = VerifiedKey{*id, std::move(*user), std::move(*label), *used};
  }

  // Written at most once a minute, so key sign-ins do not write at every
  // request; a clock that went backwards writes nothing.
  const bool record = !found.last_used_at ||
                      static_cast<__int128>(now) - static_cast<__int128>(*found.last_used_at) >= kKeyUseRecordSecs;
  // For a last use at 1000, a `now` of 1059 writes nothing, 1060 writes, and 900 gives -100 and
  // writes nothing. The subtraction is done in 128 bits so that times far apart cannot overflow. A
  // failed write is returned as an error in place of the key's owner.
  if (record) {
    auto txn = db.begin_write();
    if (!txn) return std::unexpected(txn.error());
    auto stmt = txn->connection().prepare("UPDATE api_keys SET last_used_at = ?2 WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(found.id, now); !b) return std::unexpected(b.error());
    if (auto s = stmt->run(); !s) return std::unexpected(s.error());
    if (auto s = txn->commit(); !s) return std::unexpected(s.error());
  }
  return std::optional<VerifiedKey>(std::move(found));
}

sql::Result<bool> revoke_key(LibraryDb& db, std::string_view name, std::int64_t key_id) {
  auto txn = db.begin_write();
  if (!txn) return std::unexpected(txn.error());
  auto& conn = txn->connection();
  // The owner is part of the condition, so the id of another user's key matches no row and the
  // answer is false.
  auto stmt = conn.prepare("DELETE FROM api_keys WHERE id = ?1 AND user_id = (SELECT id FROM users WHERE name = ?2)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(key_id, name); !b) return std::unexpected(b.error());
  if (auto s = stmt->run(); !s) return std::unexpected(s.error());
  // Read straight after the DELETE, because the count belongs to the connection's latest change.
  const bool removed = conn.changes() > 0;
  if (auto s = txn->commit(); !s) return std::unexpected(s.error());
  return removed;
}

// The join gives no rows both for an unknown name and for a user without keys, so the two look the
// same to the caller.
sql::Result<std::vector<DeviceKey>> list_keys(LibraryDb& db, std::string_view name) {
  auto stmt = db.prepare(
      "SELECT k.id, k.label, k.created_at, k.last_used_at FROM api_keys k JOIN users u ON u.id = k.user_id "
      "WHERE u.name = ?1 ORDER BY k.id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, name); !b) return std::unexpected(b.error());
  return sql::collect<DeviceKey>(*stmt, rows::next_device_key);
}

sql::Result<AccountStatus> account_status(LibraryDb& db, std::string_view name) {
  // The keys are counted in a subquery rather than a join, so a user without keys still produces a
  // row and its password flag is not lost.
  auto stmt = db.prepare(
      "SELECT u.password_hash IS NOT NULL, (SELECT COUNT(*) FROM api_keys k WHERE k.user_id = u.id) "
      "FROM users u WHERE u.name = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, name); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return AccountStatus{};
  auto has_password = stmt->boolean(0);
  if (!has_password) return std::unexpected(has_password.error());
  auto keys = stmt->size(1);
  if (!keys) return std::unexpected(keys.error());
  // The fields are in the opposite order to the columns: column 1 is the key count, column 0 the
  // password flag.
  return AccountStatus{*keys, *has_password};
}

}  // namespace tavro_core::library::users
