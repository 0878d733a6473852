#pragma once
// The output sink on the system's sound device, and opening it.

#include "base/channel.h"
#include "base/thread.h"
#include "output/config.h"
#include "output/error.h"
#include "output/fill.h"
#include "output/layer.h"
#include "output/ring.h"
#include "output/sink.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tavro_core::output {

// Never sent: the sink closes the channel to tell the device thread to end.
struct DeviceStop {};

// The one OutputSink: a ring the engine writes into, the shared device
// state, and the device thread that owns the stream. Owned by the engine
// thread; destroying it ends the stream and joins the thread.
class DeviceSink final : public OutputSink {
 public:
  DeviceSink(base::Sender<DeviceStop> stop, RingWriter writer, std::shared_ptr<DeviceState> state,
             base::NamedThread thread, DeviceConfig config);
  DeviceSink(DeviceSink&&) noexcept = default;
  DeviceSink& operator=(DeviceSink&&) = delete;
  ~DeviceSink() override;

  OutputFormat format() const override { return {config_.rate, config_.channels}; }
  std::size_t write(std::span<const float> samples) override;
  std::size_t free_space() override;
  void set_paused(bool paused) override;
  void drain() override;
  std::uint64_t frames_played() const override;
  std::uint64_t xrun_count() const override;
  DeviceStatus status() const override;

  const DeviceConfig& config() const { return config_; }

 private:
  std::optional<base::Sender<DeviceStop>> stop_;
  RingWriter writer_;
  std::shared_ptr<DeviceState> state_;
  std::optional<base::NamedThread> thread_;
  std::uint64_t drain_seq_ = 0;  // number of the last drain this sink asked for
  DeviceConfig config_;
};

// How long an opener waits for the device thread before it gives up, so a
// hung sound server cannot hang the engine.
inline constexpr std::chrono::milliseconds kOpenTimeout{5000};

// Opens the system's sound device (SDL) for the wish: `device_id` none for
// the default device, the rate and channel count asked for, and a ring of
// `buffer_ms` of audio. On success the stream already runs (silence until
// written to) and format() tells what it runs with.
[[nodiscard]] std::expected<DeviceSink, OutputError> open_device(const std::optional<std::string>& device_id,
                                                                 std::uint32_t rate, std::uint16_t channels,
                                                                 std::uint32_t buffer_ms);

// The same on any audio output layer, waiting at most `timeout` for the
// device thread's answer.
[[nodiscard]] std::expected<DeviceSink, OutputError> open_device_on(std::shared_ptr<AudioLayer> layer,
                                                                    const std::optional<std::string>& device_id,
                                                                    std::uint32_t rate, std::uint16_t channels,
                                                                    std::uint32_t buffer_ms,
                                                                    std::chrono::milliseconds timeout = kOpenTimeout);

// Builds a stream (not started) for one candidate configuration, with the
// data and error callbacks over `state`; the ring is sized for the
// configuration the layer settles on, and its writer is left in `writer`.
[[nodiscard]] std::expected<std::unique_ptr<LayerStream>, OutputError> build_stream(
    AudioLayer& layer, const LayerDevice& device, const DeviceConfig& candidate, std::shared_ptr<DeviceState> state,
    std::uint32_t buffer_ms, RingWriter& writer);

}  // namespace tavro_core::output
