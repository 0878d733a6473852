/*
 * Spaces the requests to a service by booking turns in a shared ThrottleState. throttled_get takes
 * a turn under the lock, sleeps and fetches without it, then locks again so that settle can book
 * the outcome. take_turn moves next_turn on before the caller starts to wait, so concurrent
 * callers get successive turns instead of the same one.
 */
#include "lookup/throttle.h"

#include "base/numbers.h"

#include <algorithm>
#include <thread>

namespace tavro_core::lookup {

namespace {

class SteadyClock final : public WebClock {
 public:
  Instant now() const override { return Clock::now(); }
  void sleep(Duration d) const override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

constexpr int kMaxAttempts = 5;
constexpr std::uint64_t kMaxRetryAfterSecs = 5;

bool is_busy(std::uint16_t status) { return status == 429 || status >= 500; }

void count_failure(ThrottleState& state, Instant now) {
  state.failures = base::sat_add<std::uint32_t>(state.failures, 1);
  state.next_turn = now + std::max(state.interval, backoff(state.failures));
}

}  // namespace

const WebClock& real_clock() {
  static const SteadyClock clock;
  return clock;
}

Duration backoff(std::uint32_t failures) {
  if (failures == 0) return Duration::zero();
  // The cap keeps the shift in range however high the count goes. One failure gives 10 s, two give
  // 20 s, nine give 2560 s, and from ten on the one-hour limit holds.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures - 1, 16);
  const std::uint64_t secs = std::min<std::uint64_t>(10ull << doublings, 3600);
  return std::chrono::seconds(secs);
}

Duration time_to_turn(const ThrottleState& state, Instant now) {
  return state.next_turn && *state.next_turn > now ? *state.next_turn - now : Duration::zero();
}

std::expected<Duration, WebError> take_turn(ServiceThrottle& throttle, Instant now, Duration limit) {
  // Locks the mutex itself, so a thread that already holds it must not call this.
  std::lock_guard lock(throttle.mutex);
  ThrottleState& s = throttle.state;
  const Duration wait = time_to_turn(s, now);
  if (wait > limit) return std::unexpected(WebError::too_far());
  // With an interval of 1 s, three callers at the same instant get waits of 0, 1 and 2 s.
  s.next_turn = now + wait + s.interval;
  return wait;
}

std::expected<std::optional<std::string>, WebError> settle(ThrottleState& state, Instant now,
                                                           std::expected<HttpReply, WebError> outcome) {
  if (!outcome) {
    count_failure(state, now);
    return std::unexpected(std::move(outcome.error()));
  }
  const std::uint16_t status = outcome->status;
  if (is_busy(status)) {
    count_failure(state, now);
    return std::unexpected(WebError::busy(status));
  }
  // Any answer that is not busy ends the run of failures, even a 404 or a status reported as an
  // error below.
  state.failures = 0;
  const Instant after = now + state.interval;
  // The later time wins, so turns that other callers booked while this request ran are not pulled
  // forward.
  state.next_turn = state.next_turn ? std::max(*state.next_turn, after) : after;
  if (status == 200) return std::optional<std::string>(std::move(outcome->body));
  if (status == 404) return std::optional<std::string>();
  return std::unexpected(WebError::bad_reply("HTTP " + std::to_string(status)));
}

std::expected<std::optional<std::string>, WebError> throttled_get(const HttpFetch& fetcher, ServiceThrottle& throttle,
                                                                  std::string_view address, const QueryPairs& query,
                                                                  Duration wait_limit, const WebClock& clock) {
  for (int attempt = 1;; ++attempt) {
    const auto wait = take_turn(throttle, clock.now(), wait_limit);
    if (!wait) return std::unexpected(wait.error());
    clock.sleep(*wait);
    auto outcome = fetcher.fetch(address, query);
    // Read after the fetch, so back-off and Retry-After count from the end of the request.
    const Instant now = clock.now();
    // A busy answer without a short Retry-After, or the fifth one in a row, falls through to
    // settle; retried answers are not counted as failures.
    if (outcome && is_busy(outcome->status) && attempt < kMaxAttempts && outcome->retry_after &&
        *outcome->retry_after <= kMaxRetryAfterSecs) {
      std::lock_guard lock(throttle.mutex);
      ThrottleState& s = throttle.state;
      const Instant retry_at = now + std::chrono::seconds(*outcome->retry_after);
      s.next_turn = s.next_turn ? std::max(*s.next_turn, retry_at) : retry_at;
      // Waiting for the turn the service asked for is accepted even beyond
      // the caller's own limit.
      wait_limit = std::max(wait_limit, (*s.next_turn - now) + s.interval);
      continue;
    }
    std::lock_guard lock(throttle.mutex);
    return settle(throttle.state, now, std::move(outcome));
  }
}

}  // namespace tavro_core::lookup
