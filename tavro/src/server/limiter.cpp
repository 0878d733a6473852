#include "server/limiter.h"

#include "config/socket_address.h"

#include <algorithm>

namespace tavro::server::registry {

namespace config = tavro_core::config;

// The limiter's internals, reached by the free functions below.
struct LimiterAccess {
  using Map = std::map<SignInKey, std::deque<SignInClock::time_point>>;
  static Map& failures(SignInLimiter& limiter) { return limiter.failures_; }
  static std::mutex& mutex(SignInLimiter& limiter) { return limiter.mutex_; }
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
  while (!times.empty() && !is_recent(times.front(), now, window)) times.pop_front();
  if (!times.empty()) return times.size();
  map.erase(it);
  return 0;
}

SignInKey user_key(std::string_view user) { return SignInKey{SignInKey::Kind::User, std::string(user)}; }

// Keeps the map at kMaxKeys after a record: stale keys first, then address
// keys and user keys that are not locked out, those whose newest failure is
// oldest first. A locked-out user key is never dropped: dropping it would
// lift the lock-out of an account under attack.
void evict(Map& map, const SignInSettings& settings, SignInClock::time_point now) {
  if (map.size() <= SignInLimiter::kMaxKeys) return;
  std::erase_if(map, [&](const auto& entry) {
    return entry.second.empty() || !is_recent(entry.second.back(), now, settings.window);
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
    if (user) {
      const auto recent = std::count_if(it->second.begin(), it->second.end(),
                                        [&](auto t) { return is_recent(t, now, settings.window); });
      if (static_cast<std::uint64_t>(recent) >= settings.attempts) continue;
    }
    candidates.push_back({user, it->second.back(), it});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.user != b.user) return !a.user;
    return a.newest < b.newest;
  });
  for (const auto& c : candidates) {
    if (map.size() <= SignInLimiter::kMaxKeys) break;
    map.erase(c.at);
  }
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
  return SignInSettings{std::chrono::minutes(config.server.sign_in_window_minutes), config.server.sign_in_attempts};
}

std::shared_ptr<SignInLimiter> new_sign_in_limiter() { return std::make_shared<SignInLimiter>(); }

Blocked sign_in_blocked(SignInLimiter& limiter, const SignInSettings& settings, const config::SocketAddress& address,
                        std::optional<std::string_view> user, SignInClock::time_point now) {
  if (settings.attempts == 0) return {};
  std::lock_guard lock(LimiterAccess::mutex(limiter));
  auto& map = LimiterAccess::failures(limiter);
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
    auto& times = map[key];
    // Kept in time order even when another thread read the clock a little earlier.
    times.push_back(times.empty() ? now : std::max(now, times.back()));
    if (before + 1 == settings.attempts) locked.push_back(std::move(key));
  }
  evict(map, settings, now);
  return locked;
}

void clear_sign_in_failures(SignInLimiter& limiter, const config::SocketAddress& address) {
  std::lock_guard lock(LimiterAccess::mutex(limiter));
  LimiterAccess::failures(limiter).erase(address_key(address));
}

}  // namespace tavro::server::registry
