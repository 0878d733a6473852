#pragma once
// Per-service spacing of web requests: a least interval between requests,
// exponential back-off after failures, and short Retry-After waits.

#include "lookup/web.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::lookup {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// The monotonic clock and the sleep that throttles use; tests pass one that
// only moves when it "sleeps".
class WebClock {
 public:
  virtual ~WebClock() = default;
  virtual Instant now() const = 0;
  virtual void sleep(Duration d) const = 0;
};

// The steady clock and std::this_thread::sleep_for.
const WebClock& real_clock();

struct ThrottleState {
  Duration interval{};
  std::optional<Instant> next_turn;  // earliest start of the next request
  std::uint32_t failures = 0;        // consecutive failures; saturates
};

// One service's throttle. The lock is held only to read or update `state`,
// never while sleeping or while a request runs (LRCLIB's caller excepted,
// which holds it for a whole lookup).
class ServiceThrottle {
 public:
  explicit ServiceThrottle(Duration interval) { state.interval = interval; }
  std::mutex mutex;  // protects state
  ThrottleState state;
};

inline constexpr Duration kMusicBrainzInterval = std::chrono::milliseconds(1200);
inline constexpr Duration kWikipediaInterval = std::chrono::milliseconds(200);
inline constexpr Duration kLrclibInterval = std::chrono::seconds(1);

// How long from `now` until the next turn; zero once it has come.
Duration time_to_turn(const ThrottleState& state, Instant now);

// 10 s × 2^(min(n − 1, 16)), at most one hour, for n ≥ 1 failures in a row.
Duration backoff(std::uint32_t failures);

// Takes the service's turn: the wait until it, reserving the turn after it;
// TooFar (throttle untouched) when the wait is longer than `limit`.
std::expected<Duration, WebError> take_turn(ServiceThrottle& throttle, Instant now, Duration limit);

// Books the outcome of one request on an already locked throttle: failures
// and back-off for errors, 429 and 5xx; the body for 200, nothing for 404,
// "HTTP {}" for any other status.
std::expected<std::optional<std::string>, WebError> settle(ThrottleState& state, Instant now,
                                                           std::expected<HttpReply, WebError> outcome);

// One request under the throttle with up to five attempts, retrying a busy
// answer whose Retry-After is at most 5 s.
std::expected<std::optional<std::string>, WebError> throttled_get(const HttpFetch& fetcher, ServiceThrottle& throttle,
                                                                  std::string_view address, const QueryPairs& query,
                                                                  Duration wait_limit,
                                                                  const WebClock& clock = real_clock());

}  // namespace tavro_core::lookup
