/*
 * Plays the part of an audio device behind the output layer interface. build_stream waits, throws
 * or fails as the layer's fields say, and otherwise hands the new stream to the caller while the
 * layer keeps only a raw pointer to it. The stream refers back to its layer: start and poll read
 * the failure fields there when they are called, and the destructor raises the destroyed count.
 * The layer must therefore outlive the streams it built.
 */
#pragma once
// An audio output layer for tests: devices, configurations and failures as
// the test sets them, and streams whose callbacks the test drives itself.

#include "output/layer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

namespace tavro_test {

using namespace tavro_core::output;

class FakeLayer;

class FakeStream final : public LayerStream {
 public:
  FakeStream(FakeLayer& layer, DeviceConfig config, StreamCallbacks callbacks);
  ~FakeStream() override;

  DeviceConfig config() const override { return config_; }
  std::expected<void, std::string> start() override;
  void poll() override;

  // What the audio layer's callback thread would do.
  template <typename T>
  std::vector<T> callback(std::size_t samples) {
    // Prefilled with 99, so that a sample the fill leaves untouched cannot pass for silence.
    std::vector<T> buffer(samples, T{99});
    data_->fill(buffer.data(), samples);
    return buffer;
  }
  void report(StreamErrorKind kind) { on_error_(kind); }

 private:
  FakeLayer& layer_;
  DeviceConfig config_;
  std::unique_ptr<StreamCallback> data_;
  std::function<void(StreamErrorKind)> on_error_;
};

class FakeLayer final : public AudioLayer {
 public:
  // Set by the test before opening.
  bool has_default = true;
  std::expected<std::vector<LayerDevice>, std::string> listed = std::vector<LayerDevice>{};
  // Starts as an error, unlike the device list, which starts as a successful empty one; a test
  // that needs ranges has to set them.
  std::expected<std::vector<LayerRange>, std::string> ranges = std::unexpected(std::string("unknown"));
  std::optional<std::uint32_t> default_rate_hz;
  std::set<std::size_t> failing_builds;  // numbers of build_stream calls (from 0) that fail
  bool fail_start = false;
  bool throw_in_build = false;
  bool hold_build = false;  // build_stream waits until release()
  std::optional<StreamErrorKind> poll_reports;

  // Seen by the test after opening.
  std::vector<DeviceConfig> built;
  std::optional<LayerDevice> device_used;
  FakeStream* stream = nullptr;  // the last stream built; gone once the sink is
  std::atomic<int> destroyed{0};

  void release() {
    // Changing the flag under the mutex keeps a build from missing the notification between its
    // check and its sleep.
    std::lock_guard lock(mutex_);
    hold_build = false;
    released_.notify_all();
  }

  std::expected<void, std::string> init() override { return {}; }
  std::optional<LayerDevice> default_device() override {
    if (!has_default) return std::nullopt;
    return LayerDevice{};
  }
  std::expected<std::vector<LayerDevice>, std::string> devices() override { return listed; }
  std::expected<std::vector<LayerRange>, std::string> supported_configs(const LayerDevice&) override { return ranges; }
  std::optional<std::uint32_t> default_rate(const LayerDevice&) override { return default_rate_hz; }

  std::expected<std::unique_ptr<LayerStream>, std::string> build_stream(const LayerDevice& device,
                                                                        const DeviceConfig& wanted,
                                                                        StreamCallbacks callbacks) override {
    {
      std::unique_lock lock(mutex_);
      // The predicate lets a build through at once when nothing is held and sends it back to sleep
      // after a spurious wakeup. The lock ends with this block, so the rest of the build runs
      // without it.
      released_.wait(lock, [&] { return !hold_build; });
    }
    // Thrown before anything is recorded: built, device_used and stream stay as they were, and the
    // call uses up no number.
    if (throw_in_build) throw std::runtime_error("layer blew up");
    device_used = device;
    // The number is the count of configs recorded so far, and a failing call is recorded too. With
    // {0} in failing_builds the first call fails as number 0 and the second, number 1, succeeds.
    const std::size_t call = built.size();
    built.push_back(wanted);
    if (failing_builds.count(call)) return std::unexpected("cannot build " + std::to_string(call));
    auto s = std::make_unique<FakeStream>(*this, wanted, std::move(callbacks));
    stream = s.get();
    return s;
  }

 private:
  std::mutex mutex_;  // protects hold_build while a build waits
  std::condition_variable released_;
};

inline FakeStream::FakeStream(FakeLayer& layer, DeviceConfig config, StreamCallbacks callbacks)
    : layer_(layer), config_(config), on_error_(std::move(callbacks.on_error)) {
  // Only on_error has been moved out of callbacks by now, so make_data can still be called.
  data_ = callbacks.make_data(config_);
}
inline FakeStream::~FakeStream() { ++layer_.destroyed; }
inline std::expected<void, std::string> FakeStream::start() {
  if (layer_.fail_start) return std::unexpected(std::string("cannot start"));
  return {};
}
inline void FakeStream::poll() {
  // The setting is not cleared here, so each poll reports the same error again while it is set.
  if (layer_.poll_reports) on_error_(*layer_.poll_reports);
}

}  // namespace tavro_test
