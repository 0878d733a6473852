#pragma once
// The audio output layer as the opener sees it: SDL in the program
// (sdl_layer.h), fakes in the tests. Every call is made on the device thread
// "tavro-audio-device"; only the stream's callbacks run elsewhere.

#include "output/config.h"
#include "output/fill.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro_core::output {

struct LayerDevice {
  std::optional<std::string> id;  // the identifier as text; none when unreadable (or for the default device)
  int index = -1;                 // the layer's own number; -1 for its default device
};

// A supported configuration as the layer reports it; a sample format the
// program does not drive has no kind.
struct LayerRange {
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::uint16_t channels = 0;
  std::optional<SampleKind> kind;
};

class LayerStream {
 public:
  // Destroys the stream: once it returns, no callback of the stream runs.
  virtual ~LayerStream() = default;
  // What the stream runs with; the layer may have adjusted the wish.
  virtual DeviceConfig config() const = 0;
  virtual std::expected<void, std::string> start() = 0;
  // Called about every 100 ms while the stream runs, for a layer that learns
  // of errors by asking rather than by a callback of its own.
  virtual void poll() {}
};

struct StreamCallbacks {
  // Makes the data callback for the configuration the stream settled on;
  // called by build_stream before it returns, and the callback is not used
  // before start().
  std::function<std::unique_ptr<StreamCallback>(const DeviceConfig&)> make_data;
  // The error callback; any thread.
  std::function<void(StreamErrorKind)> on_error;
};

class AudioLayer {
 public:
  virtual ~AudioLayer() = default;

  virtual std::expected<void, std::string> init() = 0;
  // None when the system has no output device.
  virtual std::optional<LayerDevice> default_device() = 0;
  // The output devices that can play, in the layer's order.
  virtual std::expected<std::vector<LayerDevice>, std::string> devices() = 0;
  // Empty for a device that cannot play; fails when the device cannot say.
  virtual std::expected<std::vector<LayerRange>, std::string> supported_configs(const LayerDevice& device) = 0;
  virtual std::optional<std::uint32_t> default_rate(const LayerDevice& device) = 0;
  // Called last on each device thread, after its stream is gone: frees what
  // the layer keeps per thread.
  virtual void thread_done() {}
  virtual std::expected<std::unique_ptr<LayerStream>, std::string> build_stream(const LayerDevice& device,
                                                                                const DeviceConfig& wanted,
                                                                                StreamCallbacks callbacks) = 0;
};

}  // namespace tavro_core::output
