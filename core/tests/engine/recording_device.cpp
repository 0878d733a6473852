/*
 * Gives the engine sinks that queue samples in memory and move them to a record for each opening.
 * The opener adds an entry to `outputs_` and starts a fresh `live_`; write() appends to the live
 * queue, and play_locked() moves whole frames from there to the entry's played list. Sink methods
 * and test controls meet under one mutex, and `changed_` wakes held openings and wait_full(). The
 * live state is paired with the last entry of `outputs_`, so a sink must be destroyed before the
 * next one is opened.
 */
#include "recording_device.h"

#include <algorithm>

namespace tavro_test {

using tavro_core::output::DeviceStatus;
using tavro_core::output::OutputError;
using tavro_core::output::OutputFormat;
using tavro_core::output::OutputSink;

class RecordingSink final : public OutputSink {
 public:
  RecordingSink(std::shared_ptr<RecordingDevice> device, OutputFormat format)
      : device_(std::move(device)), format_(format) {}
  // Marks the last record closed and ends the live state, while the record itself stays for the
  // test to read. The lock is released at the end of the body, before the `device_` member lets go
  // of the device that owns the mutex.
  ~RecordingSink() override {
    std::lock_guard lock(device_->mutex_);
    device_->outputs_.back().closed = true;
    device_->live_.reset();
    device_->changed_.notify_all();
  }

  OutputFormat format() const override { return format_; }

  std::size_t write(std::span<const float> samples) override {
    std::lock_guard lock(device_->mutex_);
    auto& live = *device_->live_;
    const std::size_t channels = format_.channels;
    // When playing at once there is room for everything. In manual mode or while paused, only the
    // free part of the queue counts: with 4096 stereo frames (8192 samples) and 8000 queued, 192
    // samples fit. The inner min keeps the subtraction from wrapping if the capacity was lowered
    // below what is queued.
    const std::size_t room = device_->auto_play_ && !live.paused
                                 ? samples.size()
                                 : device_->capacity_frames_ * channels - std::min(live.queue.size(),
                                                                                   device_->capacity_frames_ * channels);
    std::size_t take = std::min(room, samples.size());
    // Only whole frames are taken, so the channels in the queue stay aligned. Five free samples in
    // stereo accept four.
    take -= take % channels;
    live.queue.insert(live.queue.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    device_->pump();
    device_->changed_.notify_all();
    return take;
  }

  std::size_t free_space() override {
    std::lock_guard lock(device_->mutex_);
    const std::size_t cap = device_->capacity_frames_ * format_.channels;
    // Counted in samples, not frames, like the return value of write().
    return cap - std::min(cap, device_->live_->queue.size());
  }

  void set_paused(bool paused) override {
    std::lock_guard lock(device_->mutex_);
    device_->live_->paused = paused;
    // Leaving pause with auto-play on plays at once what was queued meanwhile; on entering pause
    // this does nothing.
    device_->pump();
  }

  void drain() override {
    std::lock_guard lock(device_->mutex_);
    // Dropped samples never reach the played list. The position noted below is therefore the
    // number of samples played before the drain, across all channels.
    device_->live_->queue.clear();
    auto& out = device_->outputs_.back();
    out.drains.push_back(out.played.size());
  }

  std::uint64_t frames_played() const override {
    std::lock_guard lock(device_->mutex_);
    return device_->live_->frames_played;
  }
  std::uint64_t xrun_count() const override { return 0; }
  DeviceStatus status() const override {
    std::lock_guard lock(device_->mutex_);
    return device_->live_->status;
  }

 private:
  std::shared_ptr<RecordingDevice> device_;
  OutputFormat format_;
};

tavro_core::engine::OutputOpener RecordingDevice::opener() {
  // The opener holds only a weak reference, so it doesn't keep the device alive. Once the device
  // is gone it reports that there is none.
  std::weak_ptr<RecordingDevice> weak = weak_from_this();
  return [weak](std::uint32_t rate, std::uint16_t channels)
             -> std::expected<std::unique_ptr<OutputSink>, OutputError> {
    auto device = weak.lock();
    if (!device) return std::unexpected(OutputError::no_device());
    std::unique_lock lock(device->mutex_);
    // Waiting releases the mutex, so the test can still use the controls. The outcome of the wait
    // is ignored: after the time limit the opening goes on even if still held.
    device->changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !device->hold_; });
    // Checked after the wait, so a failure set during the hold applies. A failed opening returns
    // before anything is recorded and doesn't add to open_count().
    if (device->failure_) return std::unexpected(*device->failure_);
    const OutputFormat asked{rate, channels};
    const OutputFormat format{device->rate_.value_or(rate), device->channels_.value_or(channels)};
    device->outputs_.push_back(RecordedOutput{asked, format, {}, {}, 0, false});
    // Each opening starts with an empty queue, no frames played, not paused and status Ok.
    device->live_.emplace();
    device->changed_.notify_all();
    return std::make_unique<RecordingSink>(device, format);
  };
}

void RecordingDevice::force_rate(std::uint32_t rate) {
  std::lock_guard lock(mutex_);
  rate_ = rate;
}

void RecordingDevice::force_channels(std::uint16_t channels) {
  std::lock_guard lock(mutex_);
  channels_ = channels;
}

void RecordingDevice::fail_opens(std::optional<OutputError> error) {
  std::lock_guard lock(mutex_);
  // An empty value lets later openings succeed again.
  failure_ = std::move(error);
}

void RecordingDevice::hold_opens() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}

void RecordingDevice::release_opens() {
  std::lock_guard lock(mutex_);
  hold_ = false;
  changed_.notify_all();
}

void RecordingDevice::set_capacity(std::size_t frames) {
  std::lock_guard lock(mutex_);
  capacity_frames_ = frames;
}

void RecordingDevice::set_auto_play(bool on) {
  std::lock_guard lock(mutex_);
  auto_play_ = on;
  // Turning auto-play on plays what manual mode had left in the queue.
  pump();
}

void RecordingDevice::play(std::size_t frames) {
  std::lock_guard lock(mutex_);
  play_locked(frames);
}

void RecordingDevice::set_status(DeviceStatus status) {
  std::lock_guard lock(mutex_);
  if (live_) live_->status = status;
}

bool RecordingDevice::wait_full(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Woken by writes, openings and closings. With auto-play on and no pause the queue is emptied
  // within each write, so this is meant for manual or paused use.
  return changed_.wait_for(lock, timeout, [&] {
    return live_ && !outputs_.empty() &&
           live_->queue.size() >= capacity_frames_ * outputs_.back().format.channels;
  });
}

std::vector<RecordedOutput> RecordingDevice::outputs() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the test can read it while the engine goes on playing.
  return outputs_;
}

std::size_t RecordingDevice::open_count() const {
  std::lock_guard lock(mutex_);
  return outputs_.size();
}

void RecordingDevice::pump() {
  // SIZE_MAX asks for everything; play_locked() cuts it down to what is queued.
  if (live_ && auto_play_ && !live_->paused) play_locked(SIZE_MAX);
}

// Expects the mutex to be held by the caller, since std::mutex can't be locked twice by one
// thread. With 10 stereo samples queued and 3 frames asked for, 6 samples move to the record and 4
// stay.
void RecordingDevice::play_locked(std::size_t frames) {
  if (!live_ || live_->paused) return;
  const std::size_t channels = std::max<std::size_t>(outputs_.back().format.channels, 1);
  const std::size_t n = std::min(frames, live_->queue.size() / channels);
  auto& played = outputs_.back().played;
  // Noted before the erase below, so it includes the frames about to be played. A call that finds
  // nothing to play leaves it unset.
  if (played.empty() && n > 0) outputs_.back().queued_at_first_play = live_->queue.size() / channels;
  const auto end = live_->queue.begin() + static_cast<std::ptrdiff_t>(n * channels);
  played.insert(played.end(), live_->queue.begin(), end);
  live_->queue.erase(live_->queue.begin(), end);
  live_->frames_played += n;
}

}  // namespace tavro_test
