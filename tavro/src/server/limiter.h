#pragma once
// The sign-in limiter: recent failed sign-ins per client address and per user
// name, so that a client or an account that failed too often within a time
// window is refused for a while. A refused request is not counted, so a
// lock-out ends by itself once the older failures leave the window. Kept in
// memory only; created empty when the server starts.

#include "config/server_config.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::server::registry {

using SignInClock = std::chrono::steady_clock;

// What failures are counted against: a client address or a user name.
struct SignInKey {
  enum class Kind {
    Address,  // IPv4 as it is; IPv6 by its /64 prefix, as one host's addresses usually share it
    User,     // the user name exactly as the client sent it (bytes compared)
  };
  Kind kind = Kind::Address;
  std::string value;  // the address's text ("192.0.2.7", "2001:db8:1:2::/64") or the user name

  friend auto operator<=>(const SignInKey&, const SignInKey&) = default;
};

// The key of a client address; the port is ignored and an IPv4-mapped IPv6
// address is the plain IPv4 address.
SignInKey address_key(const tavro_core::config::SocketAddress& address);

// One entry of a key's queue: a failure, or the place of a sign-in whose
// credentials are being checked (`pending` is its ticket's number).
struct SignInAttempt {
  SignInClock::time_point at;
  std::uint64_t pending = 0;  // 0: a counted failure
};

// Thread model: shared by every request thread. Each operation takes
// `mutex_` for its whole run and does no input or output under it, except
// await_settling, which waits on `settled_` with it. Callers that also hold
// the database lock take that one first, and give it up before waiting.
class SignInLimiter {
 public:
  // After a failure is recorded the map holds at most this many keys.
  static constexpr std::size_t kMaxKeys = 4096;

  SignInLimiter() = default;
  SignInLimiter(const SignInLimiter&) = delete;
  SignInLimiter& operator=(const SignInLimiter&) = delete;

  std::size_t key_count() const;

 private:
  friend struct LimiterAccess;
  mutable std::mutex mutex_;  // protects failures_, next_ticket_ and settles_
  // Oldest first; a key is here only while its queue holds an entry, except
  // between the pruning steps of one operation.
  std::map<SignInKey, std::deque<SignInAttempt>> failures_;
  std::uint64_t next_ticket_ = 1;
  std::uint64_t settles_ = 0;  // places settled and failures cleared so far
  std::condition_variable settled_;  // told whenever settles_ grows
};

struct SignInSettings {
  SignInClock::duration window = std::chrono::minutes(15);  // a failure counts while younger than this
  std::uint32_t attempts = 10;                              // 0: the limiter is off
  // The configured user names: their keys are never dropped to make room,
  // so a flood of made-up names cannot lift an account's lock-out.
  std::vector<std::string> users;
};

// The limiter's settings in a configuration: sign_in_window_minutes and sign_in_attempts.
SignInSettings sign_in_settings(const tavro_core::config::ServerConfig& config);

struct Blocked {
  enum class By {
    Nothing,  // not blocked
    Address,  // the client's address failed `attempts` times within the window
    User,     // the user name did
  };
  By by = By::Nothing;
  SignInKey key;  // the key that blocks; empty when not blocked
  // Only the places of sign-ins still being checked fill the key's count:
  // once they settle there may be room, so the request is worth holding.
  bool settling = false;

  explicit operator bool() const { return by != By::Nothing; }
};

// An empty limiter, as the server state holds it.
std::shared_ptr<SignInLimiter> new_sign_in_limiter();

// Whether the address, or else the user name, has `attempts` recent
// failures. Prunes expired times; records nothing.
Blocked sign_in_blocked(SignInLimiter& limiter, const SignInSettings& settings,
                        const tavro_core::config::SocketAddress& address, std::optional<std::string_view> user,
                        SignInClock::time_point now);

// Counts one failure for the address and the user name (when given); gives
// the keys, address first, whose lock-out begins with this failure.
std::vector<SignInKey> record_failed_sign_in(SignInLimiter& limiter, const SignInSettings& settings,
                                             const tavro_core::config::SocketAddress& address,
                                             std::optional<std::string_view> user, SignInClock::time_point now);

// A sign-in's place in the counts of its address and user name, taken
// before its credentials are checked, so that concurrent guesses cannot
// all pass the check before any is counted. Destroying it unsettled gives
// the place back.
class SignInTicket {
 public:
  SignInTicket() = default;
  SignInTicket(SignInTicket&& other) noexcept;
  SignInTicket& operator=(SignInTicket&& other) noexcept;
  SignInTicket(const SignInTicket&) = delete;
  SignInTicket& operator=(const SignInTicket&) = delete;
  ~SignInTicket() { give_back(); }

  // The guess was wrong: the place stays as a failure. Gives the keys,
  // address first, whose lock-out begins with it.
  std::vector<SignInKey> failed(const SignInSettings& settings, SignInClock::time_point now);
  // Not a guess, or a right one: the place is no failure.
  void give_back();

 private:
  friend struct LimiterAccess;
  SignInLimiter* limiter_ = nullptr;  // null: nothing taken
  std::uint64_t number_ = 0;
  std::vector<SignInKey> keys_;
};

struct SignInBegun {
  Blocked blocked;      // when set, nothing was taken
  SignInTicket ticket;
  std::uint64_t settles = 0;  // the limiter's settle count at the check, for await_settling
};

// sign_in_blocked and, when not blocked, a place for the address and the
// user name (when given), in one locked step. A key counts its failures and
// the places taken; when the failures alone are below the limit, the
// refusal says `settling`.
SignInBegun begin_sign_in(SignInLimiter& limiter, const SignInSettings& settings,
                          const tavro_core::config::SocketAddress& address, std::optional<std::string_view> user,
                          SignInClock::time_point now);

// Waits until a place is settled or failures are cleared after the check
// that saw `settles`, or until `deadline`.
void await_settling(SignInLimiter& limiter, std::uint64_t settles, SignInClock::time_point deadline);

// Forgets the address's failures after a good sign-in from it. Failures
// counted against user names stay, so an account attacked from elsewhere
// stays counted; so do the places of sign-ins still being checked, which
// may yet be failures.
void clear_sign_in_failures(SignInLimiter& limiter, const tavro_core::config::SocketAddress& address);

}  // namespace tavro::server::registry
