#pragma once
// A monotonic clock for throttle tests that moves only when someone sleeps,
// so back-off waits of minutes run in no time.

#include "lookup/throttle.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace tavro_test {

class FakeClock final : public tavro_core::lookup::WebClock {
 public:
  tavro_core::lookup::Instant now() const override {
    return tavro_core::lookup::Instant(std::chrono::nanoseconds(ns_.load()));
  }
  void sleep(tavro_core::lookup::Duration d) const override {
    if (d <= d.zero()) return;
    ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
  }
  void advance(tavro_core::lookup::Duration d) { ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  std::vector<tavro_core::lookup::Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::atomic<long long> ns_{3'600'000'000'000};  // an hour after the clock's epoch
  mutable std::mutex mutex_;  // protects sleeps_
  mutable std::vector<tavro_core::lookup::Duration> sleeps_;
};

}  // namespace tavro_test
