#include "server/limiter.h"

#include "config/socket_address.h"

#include <algorithm>
#include <utility>

namespace tavro::server::registry {

namespace config = tavro_core::config;

// The limiter's internals, reached by the free functions below.
struct LimiterAccess {
  using Map = std::map<SignInKey, std::deque<SignInAttempt>>;
  static Map& failures(SignInLimiter& limiter) { return limiter.failures_; }
  static std::mutex& mutex(SignInLimiter& limiter) { return limiter.mutex_; }
  static std::uint64_t next_ticket(SignInLimiter& limiter) { return limiter.next_ticket_++; }
  static std::uint64_t settles(SignInLimiter& limiter) { return limiter.settles_; }
  static std::condition_variable& settled(SignInLimiter& limiter) { return limiter.settled_; }
  // With the lock held: wakes the sign-ins waiting for room.
  static void note_settled(SignInLimiter& limiter) {
    ++limiter.settles_;
    limiter.settled_.notify_all();
  }
  static void fill(SignInTicket& ticket, SignInLimiter& limiter, std::uint64_t number, std::vector<SignInKey> keys) {
    ticket.limiter_ = &limiter;
    ticket.number_ = number;
    ticket.keys_ = std::move(keys);
  }
};

namespace {

using Map = LimiterAccess::Map;

bool is_recent(SignInClock::time_point t, SignInClock::time_point now, SignInClock::duration window) {
  // A time later than now (clocks read on other threads) has age 0.
  const auto age = now > t ? now - t : SignInClock::duration::zero();
  return age < window;
}

// The number of recent failures of the key. Runs with the lock held; drops
// the key's expired times, and the key when none is left.
std::size_t count_recent(Map& map, const SignInKey& key, SignInClock::duration window, SignInClock::time_point now) {
  const auto it = map.find(key);
  if (it == map.end()) return 0;
  auto& times = it->second;
  while (!times.empty() && !is_recent(times.front().at, now, window)) times.pop_front();
  if (!times.empty()) return times.size();
  map.erase(it);
  return 0;
}

SignInKey user_key(std::string_view user) { return SignInKey{SignInKey::Kind::User, std::string(user)}; }

// Appends an entry to the key's queue, in time order even when another
// thread read the clock a little earlier.
void append(Map& map, const SignInKey& key, SignInClock::time_point now, std::uint64_t pending) {
  auto& times = map[key];
  times.push_back({times.empty() ? now : std::max(now, times.back().at), pending});
}

// The entries that are failures, not places of sign-ins being checked.
std::uint64_t failures_of(const std::deque<SignInAttempt>& times) {
  return static_cast<std::uint64_t>(
      std::count_if(times.begin(), times.end(), [](const SignInAttempt& a) { return a.pending == 0; }));
}

bool has_pending(const std::deque<SignInAttempt>& times) {
  return std::any_of(times.begin(), times.end(), [](const SignInAttempt& a) { return a.pending != 0; });
}

// Keeps the map at kMaxKeys after a record: stale keys first, then address
// keys and user keys of unknown names that are not locked out, those whose
// newest entry is oldest first. The keys of configured users, locked-out
// user keys and keys with a sign-in in progress are never dropped: dropping
// one would lift a lock-out or lose a guess.
void evict(Map& map, const SignInSettings& settings, SignInClock::time_point now) {
  if (map.size() <= SignInLimiter::kMaxKeys) return;
  std::erase_if(map, [&](const auto& entry) {
    return entry.second.empty() || (!is_recent(entry.second.back().at, now, settings.window) && !has_pending(entry.second));
  });
  if (map.size() <= SignInLimiter::kMaxKeys) return;

  struct Candidate {
    bool user = false;  // address keys go before user keys
    SignInClock::time_point newest;
    Map::iterator at;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) {
    const bool user = it->first.kind == SignInKey::Kind::User;
    if (has_pending(it->second)) continue;
    if (user) {
      if (std::find(settings.users.begin(), settings.users.end(), it->first.value) != settings.users.end()) continue;
      const auto recent = std::count_if(it->second.begin(), it->second.end(),
                                        [&](const SignInAttempt& a) { return is_recent(a.at, now, settings.window); });
      if (static_cast<std::uint64_t>(recent) >= settings.attempts) continue;
    }
    candidates.push_back({user, it->second.back().at, it});
  }
  // Usually one or two go: finding them needs no sort of the rest, which
  // under a flood would run at every failure.
  const std::size_t excess = std::min(map.size() - SignInLimiter::kMaxKeys, candidates.size());
  const auto first_kept = candidates.begin() + static_cast<std::ptrdiff_t>(excess);
  std::nth_element(candidates.begin(), first_kept, candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.user != b.user) return !a.user;
    return a.newest < b.newest;
  });
  for (auto it = candidates.begin(); it != first_kept; ++it) map.erase(it->at);
}

}  // namespace

SignInKey address_key(const config::SocketAddress& address) {
  config::SocketAddress host = address;
  host.port = 0;
  const auto& o = host.octets;
  const bool mapped = host.v6 && std::all_of(o.begin(), o.begin() + 10, [](auto b) { return b == 0; }) &&
                      o[10] == 0xff && o[11] == 0xff;
  if (mapped) {
    host.v6 = false;
    std::copy(o.begin() + 12, o.end(), host.octets.begin());
    std::fill(host.octets.begin() + 4, host.octets.end(), 0);
  }
  if (!host.v6) return SignInKey{SignInKey::Kind::Address, config::host_text(host)};
  std::fill(host.octets.begin() + 8, host.octets.end(), 0);
  return SignInKey{SignInKey::Kind::Address, config::host_text(host) + "/64"};
}

std::size_t SignInLimiter::key_count() const {
  std::lock_guard lock(mutex_);
  return failures_.size();
}

SignInSettings sign_in_settings(const config::ServerConfig& config) {
  SignInSettings settings{std::chrono::minutes(config.server.sign_in_window_minutes), config.server.sign_in_attempts, {}};
  for (const auto& u : config.users) settings.users.push_back(u.name);
  return settings;
}

std::shared_ptr<SignInLimiter> new_sign_in_limiter() { return std::make_shared<SignInLimiter>(); }

namespace {

// The check of sign_in_blocked, with the lock held.
Blocked blocked_locked(Map& map, const SignInSettings& settings, const config::SocketAddress& address,
                       std::optional<std::string_view> user, SignInClock::time_point now) {
  SignInKey by_address = address_key(address);
  if (count_recent(map, by_address, settings.window, now) >= settings.attempts) {
    return Blocked{Blocked::By::Address, std::move(by_address)};
  }
  if (user) {
    SignInKey by_user = user_key(*user);
    if (count_recent(map, by_user, settings.window, now) >= settings.attempts) {
      return Blocked{Blocked::By::User, std::move(by_user)};
    }
  }
  return {};
}

}  // namespace

Blocked sign_in_blocked(SignInLimiter& limiter, const SignInSettings& settings, const config::SocketAddress& address,
                        std::optional<std::string_view> user, SignInClock::time_point now) {
  if (settings.attempts == 0) return {};
  std::lock_guard lock(LimiterAccess::mutex(limiter));
  return blocked_locked(LimiterAccess::failures(limiter), settings, address, user, now);
}

SignInBegun begin_sign_in(SignInLimiter& limiter, const SignInSettings& settings, const config::SocketAddress& address,
                          std::optional<std::string_view> user, SignInClock::time_point now) {
  SignInBegun begun;
  if (settings.attempts == 0) return begun;
  std::vector<SignInKey> keys{address_key(address)};
  if (user) keys.push_back(user_key(*user));

  std::lock_guard lock(LimiterAccess::mutex(limiter));
  auto& map = LimiterAccess::failures(limiter);
  begun.settles = LimiterAccess::settles(limiter);
  // A key full of failures refuses at once, whatever the other key says; a
  // key full only with places being checked may yet have room.
  Blocked settling;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto by = i == 0 ? Blocked::By::Address : Blocked::By::User;
    if (count_recent(map, keys[i], settings.window, now) < settings.attempts) continue;
    if (failures_of(map.find(keys[i])->second) >= settings.attempts) {
      begun.blocked = Blocked{by, keys[i]};
      return begun;
    }
    if (!settling) settling = Blocked{by, keys[i], true};
  }
  if (settling) {
    begun.blocked = std::move(settling);
    return begun;
  }
  const std::uint64_t number = LimiterAccess::next_ticket(limiter);
  for (const auto& key : keys) append(map, key, now, number);
  evict(map, settings, now);
  LimiterAccess::fill(begun.ticket, limiter, number, std::move(keys));
  return begun;
}

void await_settling(SignInLimiter& limiter, std::uint64_t settles, SignInClock::time_point deadline) {
  std::unique_lock lock(LimiterAccess::mutex(limiter));
  LimiterAccess::settled(limiter).wait_until(lock, deadline,
                                             [&] { return LimiterAccess::settles(limiter) != settles; });
}

SignInTicket::SignInTicket(SignInTicket&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)), number_(other.number_), keys_(std::move(other.keys_)) {}

SignInTicket& SignInTicket::operator=(SignInTicket&& other) noexcept {
  if (this != &other) {
    give_back();
    limiter_ = std::exchange(other.limiter_, nullptr);
    number_ = other.number_;
    keys_ = std::move(other.keys_);
  }
  return *this;
}

std::vector<SignInKey> SignInTicket::failed(const SignInSettings& settings, SignInClock::time_point now) {
  std::vector<SignInKey> locked;
  if (limiter_ == nullptr) return locked;
  std::lock_guard lock(LimiterAccess::mutex(*limiter_));
  auto& map = LimiterAccess::failures(*limiter_);
  for (auto& key : keys_) {
    (void)count_recent(map, key, settings.window, now);
    const auto it = map.find(key);
    // Gone only when the check outlasted the window.
    if (it == map.end()) continue;
    auto& times = it->second;
    const auto mine = std::find_if(times.begin(), times.end(), [&](const SignInAttempt& a) { return a.pending == number_; });
    if (mine == times.end()) continue;
    mine->pending = 0;
    // Exactly one failure makes the count reach the limit.
    if (failures_of(times) == settings.attempts) locked.push_back(std::move(key));
  }
  LimiterAccess::note_settled(*limiter_);
  limiter_ = nullptr;
  return locked;
}

void SignInTicket::give_back() {
  if (limiter_ == nullptr) return;
  std::lock_guard lock(LimiterAccess::mutex(*limiter_));
  auto& map = LimiterAccess::failures(*limiter_);
  for (const auto& key : keys_) {
    const auto it = map.find(key);
    if (it == map.end()) continue;
    std::erase_if(it->second, [&](const SignInAttempt& a) { return a.pending == number_; });
    if (it->second.empty()) map.erase(it);
  }
  LimiterAccess::note_settled(*limiter_);
  limiter_ = nullptr;
}

std::vector<SignInKey> record_failed_sign_in(SignInLimiter& limiter, const SignInSettings& settings,
                                             const config::SocketAddress& address, std::optional<std::string_view> user,
                                             SignInClock::time_point now) {
  std::vector<SignInKey> locked;
  if (settings.attempts == 0) return locked;
  std::vector<SignInKey> keys{address_key(address)};
  if (user) keys.push_back(user_key(*user));

  std::lock_guard lock(LimiterAccess::mutex(limiter));
  auto& map = LimiterAccess::failures(limiter);
  for (auto& key : keys) {
    const std::size_t before = count_recent(map, key, settings.window, now);
    append(map, key, now, 0);
    if (before + 1 == settings.attempts) locked.push_back(std::move(key));
  }
  evict(map, settings, now);
  return locked;
}

void clear_sign_in_failures(SignInLimiter& limiter, const config::SocketAddress& address) {
  std::lock_guard lock(LimiterAccess::mutex(limiter));
  auto& map = LimiterAccess::failures(limiter);
  const auto it = map.find(address_key(address));
  if (it == map.end()) return;
  std::erase_if(it->second, [](const SignInAttempt& a) { return a.pending == 0; });
  if (it->second.empty()) map.erase(it);
  LimiterAccess::note_settled(limiter);
}

}  // namespace tavro::server::registry
