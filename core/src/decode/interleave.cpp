/*
 * Turns a run of decoded frames in FFmpeg's integer or float sample formats into interleaved
 * floats. The switch at the end picks a sample type, which carries its own scaling, and one of two
 * layouts: packed, with the channels already interleaved in the first plane, or planar, with one
 * plane per channel. Both layouts skip `first` frames and write count * channels floats, so `out`
 * must have that size beforehand.
 */
#include "decode/interleave.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <cstring>
#include <type_traits>

namespace tavro_core::decode {

namespace {

// One sample type and its scaling, as swresample converts it to float.
struct FromU8 {
  using T = std::uint8_t;
  // Unsigned samples are centred on 128: 0 gives -1.0, 128 gives 0.0 and 255 gives 0.9921875.
  static float convert(T x) { return static_cast<float>(static_cast<int>(x) - 0x80) * (1.0f / (1 << 7)); }
};
struct FromS16 {
  using T = std::int16_t;
  static float convert(T x) { return static_cast<float>(x) * (1.0f / (1 << 15)); }
};
struct FromS32 {
  using T = std::int32_t;
  // The shift is unsigned because 1 << 31 does not fit an int. A float keeps 24 significant bits,
  // so the largest sample rounds up and gives exactly 1.0.
  static float convert(T x) { return static_cast<float>(x) * (1.0f / (1U << 31)); }
};
struct FromS64 {
  using T = std::int64_t;
  static float convert(T x) { return static_cast<float>(x) * (1.0f / static_cast<float>(UINT64_C(1) << 63)); }
};
struct FromF32 {
  using T = float;
  static float convert(T x) { return x; }
};
struct FromF64 {
  using T = double;
  static float convert(T x) { return static_cast<float>(x); }
};

template <typename From>
void packed(const std::uint8_t* data, std::size_t channels, std::size_t first, std::size_t count, float* out) {
  // The offset counts samples, not frames: `first` = 3 in stereo starts at sample 6.
  const auto* in = reinterpret_cast<const typename From::T*>(data) + first * channels;
  const std::size_t n = count * channels;
  if constexpr (std::is_same_v<typename From::T, float>) {
    std::memcpy(out, in, n * sizeof(float));
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = From::convert(in[i]);
  }
}

template <typename From>
void planar(const std::uint8_t* const* planes, std::size_t channels, std::size_t first, std::size_t count, float* out) {
  if (channels == 2) {
    // Stereo, the common case, in one pass the compiler can vectorise.
    const auto* left = reinterpret_cast<const typename From::T*>(planes[0]) + first;
    const auto* right = reinterpret_cast<const typename From::T*>(planes[1]) + first;
    for (std::size_t i = 0; i < count; ++i) {
      out[2 * i] = From::convert(left[i]);
      out[2 * i + 1] = From::convert(right[i]);
    }
    return;
  }
  // Each plane fills every channels-th slot: with 6 channels, plane 1 goes to out[1], out[7],
  // out[13].
  for (std::size_t c = 0; c < channels; ++c) {
    const auto* in = reinterpret_cast<const typename From::T*>(planes[c]) + first;
    float* o = out + c;
    for (std::size_t i = 0; i < count; ++i, o += channels) *o = From::convert(in[i]);
  }
}

}  // namespace

// Bounds are not checked here: first + count must stay within the frame's samples, which
// read_frames() ensures by capping `last` at p + n.
bool interleave_f32(int sample_format, const std::uint8_t* const* planes, std::size_t channels, std::size_t first,
                    std::size_t count, float* out) {
  switch (static_cast<AVSampleFormat>(sample_format)) {
    case AV_SAMPLE_FMT_U8: packed<FromU8>(planes[0], channels, first, count, out); return true;
    case AV_SAMPLE_FMT_S16: packed<FromS16>(planes[0], channels, first, count, out); return true;
    case AV_SAMPLE_FMT_S32: packed<FromS32>(planes[0], channels, first, count, out); return true;
    case AV_SAMPLE_FMT_S64: packed<FromS64>(planes[0], channels, first, count, out); return true;
    case AV_SAMPLE_FMT_FLT: packed<FromF32>(planes[0], channels, first, count, out); return true;
    case AV_SAMPLE_FMT_DBL: packed<FromF64>(planes[0], channels, first, count, out); return true;
    case AV_SAMPLE_FMT_U8P: planar<FromU8>(planes, channels, first, count, out); return true;
    case AV_SAMPLE_FMT_S16P: planar<FromS16>(planes, channels, first, count, out); return true;
    case AV_SAMPLE_FMT_S32P: planar<FromS32>(planes, channels, first, count, out); return true;
    case AV_SAMPLE_FMT_S64P: planar<FromS64>(planes, channels, first, count, out); return true;
    case AV_SAMPLE_FMT_FLTP: planar<FromF32>(planes, channels, first, count, out); return true;
    case AV_SAMPLE_FMT_DBLP: planar<FromF64>(planes, channels, first, count, out); return true;
    case AV_SAMPLE_FMT_NONE:
    case AV_SAMPLE_FMT_NB: return false;
  }
  // Reached by a value outside the enum, since the format arrives as a plain int; `out` is left
  // untouched.
  return false;
}

}  // namespace tavro_core::decode
