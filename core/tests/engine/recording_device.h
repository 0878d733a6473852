#pragma once
// A stand-in for the sound device that records everything it "plays". Each
// opening through its opener is a new sink whose played samples are kept in
// order. It either plays at once what is written (auto-play: the engine runs
// as fast as it can) or holds up to a capacity until the test plays frames
// (manual), so a test can act while the ring is full.
//
// Thread model: the engine thread calls the sink; the test thread calls the
// controls. Everything shared sits behind `mutex_`.

#include "engine/engine.h"
#include "output/error.h"
#include "output/sink.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavro_test {

struct RecordedOutput {
  tavro_core::output::OutputFormat asked;   // what the engine asked for
  tavro_core::output::OutputFormat format;  // what the "device" runs with
  std::vector<float> played;                // every sample played, in order
  std::vector<std::size_t> drains;          // samples played when each drain came
  std::size_t queued_at_first_play = 0;     // frames queued when the device first played any
  bool closed = false;
};

class RecordingDevice : public std::enable_shared_from_this<RecordingDevice> {
 public:
  static std::shared_ptr<RecordingDevice> create() { return std::shared_ptr<RecordingDevice>(new RecordingDevice); }

  // The engine's output opener over this device.
  tavro_core::engine::OutputOpener opener();

  // Settings for later openings.
  void force_rate(std::uint32_t rate);
  void force_channels(std::uint16_t channels);
  void fail_opens(std::optional<tavro_core::output::OutputError> error);
  // While held, an opening waits (at most 30 s) until release_opens(), so the
  // engine is known to be busy while the test queues commands.
  void hold_opens();
  void release_opens();
  // Capacity of a sink's queue in frames (manual mode only).
  void set_capacity(std::size_t frames);

  // Auto-play on: whatever is queued or written is played at once (unless
  // paused). Off: frames wait until play().
  void set_auto_play(bool on);
  // Plays up to `frames` queued frames of the open sink.
  void play(std::size_t frames);
  // What the open sink reports from now on.
  void set_status(tavro_core::output::DeviceStatus status);

  // Waits (at most `timeout`) until the open sink's queue is full; false on
  // the time-out.
  bool wait_full(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::vector<RecordedOutput> outputs() const;
  std::size_t open_count() const;

 private:
  friend class RecordingSink;
  RecordingDevice() = default;

  struct Live {
    std::deque<float> queue;
    std::uint64_t frames_played = 0;
    bool paused = false;
    tavro_core::output::DeviceStatus status = tavro_core::output::DeviceStatus::Ok;
  };

  // With the lock held: plays what may be played now.
  void pump();
  void play_locked(std::size_t frames);

  mutable std::mutex mutex_;  // protects everything below
  std::condition_variable changed_;
  std::optional<std::uint32_t> rate_;
  std::optional<std::uint16_t> channels_;
  std::optional<tavro_core::output::OutputError> failure_;
  std::size_t capacity_frames_ = 4096;
  bool auto_play_ = true;
  bool hold_ = false;
  std::vector<RecordedOutput> outputs_;
  std::optional<Live> live_;  // the open sink, if any (one at a time)
};

}  // namespace tavro_test
