#pragma once
// The two callbacks of a stream: the data callback, which fills the device's
// buffers from the ring, and the error callback, which records what the
// stream reports.
//
// Thread model: DeviceState is shared by the sink (engine thread), the data
// callback and the error callback (the audio layer's threads); every field
// is a single atomic with one writer, noted per field. FillState belongs to
// the data callback alone. The data callback does bounded work and never
// allocates, locks, waits or logs.

#include "output/config.h"
#include "output/ring.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavro_core::output {

struct DeviceState {
  std::atomic<std::uint64_t> drain_request{0};  // sink: newest drain asked for; 0 = none yet
  std::atomic<std::uint64_t> drain_done{0};     // data callback: newest drain carried out
  std::atomic<std::uint64_t> frames_played{0};  // data callback: frames handed to the device
  std::atomic<std::uint64_t> xruns{0};          // both callbacks: short buffers and reported xruns
  std::atomic<bool> paused{false};              // sink: play silence and leave the ring alone
  std::atomic<std::uint8_t> status{0};          // error callback: a DeviceStatus, never set back to Ok
};

struct FillState {
  std::shared_ptr<DeviceState> state;
  RingReader reader;
  std::uint64_t seen_drain = 0;  // the drain number last carried out
  std::uint16_t channels = 0;
  std::uint32_t fade_frames = 1;  // length of a fade, in frames
  std::uint32_t fade_left = 0;    // frames still to fade in; a new stream does not fade in
  std::uint32_t out_left = 0;     // frames of a pause's fade-out still to play; 0 when not pausing
  bool sounding = false;          // the last callback ended on queued sound, not on silence
};

// The data callback's state for a stream: fade length max(1, rate × 8 / 1000)
// frames (in 32-bit arithmetic), nothing to fade in, no drain seen.
//
// Short of running dry, the callback never steps from sound to silence: a
// drain fades out what it drops, and a pause that cuts into sound fades it
// out over one fade length (those frames count as played) and fades in
// again at the resume.
FillState make_fill_state(std::shared_ptr<DeviceState> state, RingReader reader, const DeviceConfig& config);

// Fill the device buffer of `n` samples completely.
void fill_i16(FillState& fill, std::int16_t* out, std::size_t n) noexcept;
void fill_i24(FillState& fill, std::int32_t* out, std::size_t n) noexcept;  // 24-bit values in 32-bit containers
void fill_i32(FillState& fill, std::int32_t* out, std::size_t n) noexcept;
void fill_f32(FillState& fill, float* out, std::size_t n) noexcept;

// What a stream reports through its error callback.
enum class StreamErrorKind {
  RouteChanged,        // the stream was moved to another device
  DeviceNotAvailable,  // the device is gone
  StreamInvalidated,   // the stream's configuration is no longer valid
  Xrun,                // a buffer underrun or overrun
  Other,               // anything else (busy, permissions, unsupported …): no effect
};

void on_stream_error(DeviceState& state, StreamErrorKind kind) noexcept;

// The data callback handed to the audio layer: one FillState and the fill
// function of the stream's sample kind.
class StreamCallback {
 public:
  StreamCallback(FillState fill, SampleKind kind) : fill_(std::move(fill)), kind_(kind) {}

  SampleKind kind() const { return kind_; }
  // Fills `samples` samples of the stream's kind at `buffer`.
  void fill(void* buffer, std::size_t samples) noexcept;

 private:
  FillState fill_;
  SampleKind kind_;
};

}  // namespace tavro_core::output
