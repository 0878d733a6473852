#pragma once
// The interface through which the engine hands its finished audio to the
// sound device. Every operation is called from the engine thread only.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavro_core::output {

// The state of an open stream, as the error callback last reported it.
enum class DeviceStatus : std::uint8_t {
  Ok = 0,
  Lost = 1,      // the device is gone or the stream must be rebuilt
  Rerouted = 2,  // the system moved the stream to another device
};

struct OutputFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool operator==(const OutputFormat&) const = default;
};

class OutputSink {
 public:
  virtual ~OutputSink() = default;

  // The rate and channel count the stream runs with, which can differ from
  // those asked for; constant for the life of the sink.
  virtual OutputFormat format() const = 0;
  // Stores as many whole frames of interleaved samples as fit, without ever
  // waiting; returns the number of samples taken (0 when not one frame fits).
  virtual std::size_t write(std::span<const float> samples) = 0;
  // Samples that can be written now (not rounded to frames).
  virtual std::size_t free_space() = 0;
  // While paused the device plays silence and keeps what is queued.
  virtual void set_paused(bool paused) = 0;
  // Fades out and drops everything queued; returns once the device side has
  // done so, or after 250 ms, or at once when the stream is lost or rerouted.
  // What is written next fades in.
  virtual void drain() = 0;
  // Frames the device has played since it was opened; never decreases.
  virtual std::uint64_t frames_played() const = 0;
  // Short callbacks plus the underruns and overruns the stream reported.
  virtual std::uint64_t xrun_count() const = 0;
  virtual DeviceStatus status() const = 0;
};

}  // namespace tavro_core::output
