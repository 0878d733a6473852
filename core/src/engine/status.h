#pragma once
// What the engine publishes after every command and every turn of its loop,
// behind a mutex. Thread model: "tavro-engine" is the only writer; the
// window and the terminal player copy it out with get().

#include "engine/gain.h"
#include "engine/track_info.h"
#include "output/sink.h"
#include "settings/eq_settings.h"
#include "settings/play_modes.h"

#include <chrono>
#include <mutex>
#include <optional>

namespace tavro_core::engine {

struct EngineStatus {
  // The track heard now (whose first frame the output has reached), else the
  // current one.
  std::optional<TrackInfo> track;
  std::chrono::nanoseconds position{0};  // in that track
  PlayState state = PlayState::Stopped;
  float volume = 1.0f;                          // the target, not the ramped value
  std::optional<output::OutputFormat> output;   // the open device's own format
  TransitionSetting transition;                 // as last set
  GainSettings replay_gain;                     // as last set
  persist::EqSettings eq;                       // as last set, clamped
};

class SharedStatus {
 public:
  // A copy taken under the lock (the TrackInfo deep-copied).
  EngineStatus get() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

  // Engine thread: changes the record in place under the lock.
  template <typename F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(status_);
  }

 private:
  mutable std::mutex mutex_;  // protects status_
  EngineStatus status_;
};

}  // namespace tavro_core::engine
