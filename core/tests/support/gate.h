// A step a test holds until it lets go. The held side calls pass(), which
// waits while the gate is closed; the test learns that somebody is waiting
// (entered) and opens it. Tests order threads with it instead of sleeping,
// so a slow machine only makes them slower.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tavro_test {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { open(); }

  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  // Waits while closed; counts the callers that found it closed.
  void pass() {
    std::unique_lock lock(mutex_);
    if (open_) return;
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }

  // Whether `count` callers have waited at the closed gate within `limit`.
  bool wait_entered(std::chrono::milliseconds limit, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_ >= count; });
  }

 private:
  mutable std::mutex mutex_;  // protects open_ and entered_
  std::condition_variable changed_;
  bool open_ = true;
  std::size_t entered_ = 0;
};

// Opens a gate when it goes out of scope, so a failed test still lets the
// held thread finish before the objects it uses are destroyed.
class OpenAtExit {
 public:
  explicit OpenAtExit(Gate& gate) : gate_(gate) {}
  OpenAtExit(const OpenAtExit&) = delete;
  OpenAtExit& operator=(const OpenAtExit&) = delete;
  ~OpenAtExit() { gate_.open(); }

 private:
  Gate& gate_;
};

}  // namespace tavro_test
