#include "output/fill.h"

#include "base/numbers.h"

#include <algorithm>

namespace tavro_core::output {

namespace {

struct ToI16 {
  using T = std::int16_t;
  static T convert(float x) { return base::sat_cast<std::int16_t>(x * 32768.0f); }
};
struct ToI24 {
  using T = std::int32_t;
  static T convert(float x) {
    return std::clamp(base::sat_cast<std::int32_t>(x * 8388608.0f), std::int32_t{-8388608}, std::int32_t{8388607});
  }
};
struct ToI32 {
  using T = std::int32_t;
  static T convert(float x) { return base::sat_cast<std::int32_t>(static_cast<double>(x) * 2147483648.0); }
};
struct ToF32 {
  using T = float;
  static T convert(float x) { return x; }
};

// Copies `count` queued samples to `out`, frame k (counted from the first
// sample) multiplied by gain(k).
template <typename To, typename Gain>
void copy_out(RingReader& reader, typename To::T* out, std::size_t count, std::size_t channels, Gain gain) {
  const auto [first, second] = reader.peek(count);
  std::size_t i = 0;
  for (const auto run : {first, second}) {
    for (const float x : run) {
      out[i] = To::convert(x * gain(i / channels));
      ++i;
    }
  }
}

// Plays up to `out_left` frames of a pause's fade-out (the level falls by
// 1 / F a frame, from where it stands) into `out`; returns the samples
// written. A ring that runs dry ends the fade.
template <typename To>
std::size_t fade_out_for_pause(FillState& f, typename To::T* out, std::size_t room, std::size_t avail) {
  const std::size_t ch = f.channels;
  const std::uint32_t left = f.out_left;
  const std::size_t want = std::min(room, ch * left);
  const std::size_t take = std::min(want, avail);
  const float frames = static_cast<float>(f.fade_frames);
  copy_out<To>(f.reader, out, take, ch,
               [&](std::size_t k) { return static_cast<float>(left - static_cast<std::uint32_t>(k)) / frames; });
  f.reader.consume(take);
  f.out_left = take < want ? 0 : left - static_cast<std::uint32_t>(take / ch);
  // Resume fades in from the level the fade-out reached.
  f.fade_left = f.fade_frames - f.out_left;
  return take;
}

template <typename To>
void fill(FillState& f, typename To::T* out, std::size_t n) noexcept {
  DeviceState& state = *f.state;
  const std::size_t ch = f.channels;
  const std::uint64_t request = state.drain_request.load(std::memory_order_acquire);
  const bool paused = state.paused.load(std::memory_order_relaxed);
  const std::size_t room = n - n % ch;
  // A pause that cuts into sound fades it out first, or the step to silence
  // clicks; a device paused before it played (an output still filling)
  // keeps its queue whole.
  if (paused && f.sounding) {
    f.out_left = f.fade_frames - f.fade_left;
    f.sounding = false;
  }

  if (request == f.seen_drain) {
    if (paused) {
      std::size_t take = 0;
      if (f.out_left > 0) {
        std::size_t avail = f.reader.available();
        avail -= avail % ch;
        take = fade_out_for_pause<To>(f, out, room, avail);
        state.frames_played.fetch_add(take / ch, std::memory_order_relaxed);
      }
      std::fill(out + take, out + n, typename To::T{});
      return;
    }
    // Resumed within a fade-out: the fade-in goes on from its level.
    f.out_left = 0;
    std::size_t take = std::min(n, f.reader.available());
    take -= take % ch;
    const std::uint32_t fade_left = f.fade_left;
    const float frames = static_cast<float>(f.fade_frames);
    if (fade_left == 0) {
      copy_out<To>(f.reader, out, take, ch, [](std::size_t) { return 1.0f; });
    } else {
      // The factor depends only on the frames still to fade, so a fade split
      // over several callbacks continues where it stopped.
      copy_out<To>(f.reader, out, take, ch, [&](std::size_t k) {
        if (k >= fade_left) return 1.0f;
        return std::min(1.0f, static_cast<float>(f.fade_frames - fade_left + k) / frames);
      });
    }
    const std::size_t frames_taken = take / ch;
    f.fade_left = frames_taken >= fade_left ? 0 : fade_left - static_cast<std::uint32_t>(frames_taken);
    f.reader.consume(take);
    f.sounding = take > 0 && take == room;
    if (take < n) {
      std::fill(out + take, out + n, typename To::T{});
      state.xruns.fetch_add(1, std::memory_order_relaxed);
    }
    state.frames_played.fetch_add(frames_taken, std::memory_order_relaxed);
    return;
  }

  // A drain: fade out over at most one fade length (while paused, only
  // what is left of the pause's own fade-out), drop everything else.
  std::size_t avail = f.reader.available();
  avail -= avail % ch;
  std::size_t m = 0;
  if (paused) {
    if (f.out_left > 0) m = fade_out_for_pause<To>(f, out, room, avail);
  } else {
    m = std::min({room, avail, ch * f.fade_frames});
    const float length = static_cast<float>(m / ch);
    copy_out<To>(f.reader, out, m, ch, [&](std::size_t k) { return (length - static_cast<float>(k)) / length; });
    f.reader.consume(m);
  }
  // The read position is published before drain_done, so a drain that sees
  // its number finds nothing queued before its request.
  f.reader.consume(avail - m);
  std::fill(out + m, out + n, typename To::T{});
  state.frames_played.fetch_add(m / ch, std::memory_order_relaxed);
  f.seen_drain = request;
  f.fade_left = f.fade_frames;
  f.out_left = 0;
  f.sounding = false;
  state.drain_done.store(request, std::memory_order_release);
}

}  // namespace

FillState make_fill_state(std::shared_ptr<DeviceState> state, RingReader reader, const DeviceConfig& config) {
  FillState f;
  f.state = std::move(state);
  f.reader = std::move(reader);
  f.channels = config.channels;
  f.fade_frames = std::max<std::uint32_t>(1, config.rate * 8 / 1000);
  return f;
}

void fill_i16(FillState& f, std::int16_t* out, std::size_t n) noexcept { fill<ToI16>(f, out, n); }
void fill_i24(FillState& f, std::int32_t* out, std::size_t n) noexcept { fill<ToI24>(f, out, n); }
void fill_i32(FillState& f, std::int32_t* out, std::size_t n) noexcept { fill<ToI32>(f, out, n); }
void fill_f32(FillState& f, float* out, std::size_t n) noexcept { fill<ToF32>(f, out, n); }

void on_stream_error(DeviceState& state, StreamErrorKind kind) noexcept {
  switch (kind) {
    case StreamErrorKind::RouteChanged: state.status.store(2, std::memory_order_release); return;
    case StreamErrorKind::DeviceNotAvailable:
    case StreamErrorKind::StreamInvalidated: state.status.store(1, std::memory_order_release); return;
    case StreamErrorKind::Xrun: state.xruns.fetch_add(1, std::memory_order_relaxed); return;
    case StreamErrorKind::Other: return;
  }
}

void StreamCallback::fill(void* buffer, std::size_t samples) noexcept {
  switch (kind_) {
    case SampleKind::I16: fill_i16(fill_, static_cast<std::int16_t*>(buffer), samples); return;
    case SampleKind::I24: fill_i24(fill_, static_cast<std::int32_t*>(buffer), samples); return;
    case SampleKind::I32: fill_i32(fill_, static_cast<std::int32_t*>(buffer), samples); return;
    case SampleKind::F32: fill_f32(fill_, static_cast<float*>(buffer), samples); return;
  }
}

}  // namespace tavro_core::output
