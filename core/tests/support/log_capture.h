#pragma once
// Collects every log record of one target while it lives; the console
// logger comes back when it goes.

#include "base/log.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_test {

class TargetLog {
 public:
  struct Record {
    tavro_core::log::Level level;
    std::string message;
  };

  explicit TargetLog(std::string target) : target_(std::move(target)) {
    tavro_core::log::set_max_level(tavro_core::log::Level::Debug);
    tavro_core::log::set_sink([this](tavro_core::log::Level level, std::string_view target, std::string_view message) {
      if (target != target_) return;
      std::lock_guard lock(mutex_);
      records_.push_back({level, std::string(message)});
    });
  }
  ~TargetLog() {
    tavro_core::log::set_sink(nullptr);
    tavro_core::log::set_max_level(tavro_core::log::Level::Info);
  }
  TargetLog(const TargetLog&) = delete;
  TargetLog& operator=(const TargetLog&) = delete;

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::string target_;
  mutable std::mutex mutex_;  // protects records_
  std::vector<Record> records_;
};

}  // namespace tavro_test
