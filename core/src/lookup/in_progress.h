#pragma once
// A song key held in a set of lookups under way, let go on every way out of
// the holder's scope, an exception included: a key left behind would keep
// that song from ever being looked up again.

#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace tavro_core::lookup {

class InProgress {
 public:
  // Holds `key` unless another lookup already does (then owns() is false).
  InProgress(std::mutex& mutex, std::unordered_set<std::string>& keys, std::string key)
      : mutex_(mutex), keys_(keys), key_(std::move(key)) {
    std::lock_guard lock(mutex_);
    owner_ = keys_.insert(key_).second;
  }
  ~InProgress() {
    if (!owner_) return;
    std::lock_guard lock(mutex_);
    keys_.erase(key_);
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

  bool owns() const { return owner_; }

 private:
  std::mutex& mutex_;  // protects keys_
  std::unordered_set<std::string>& keys_;
  std::string key_;
  bool owner_ = false;
};

}  // namespace tavro_core::lookup
