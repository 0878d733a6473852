#pragma once
// Conversion of a decoded frame's samples into interleaved 32-bit floats,
// with the same scaling FFmpeg's own converter uses (so PCM and lossless
// files give exactly what `ffmpeg -f f32le` gives).

#include <cstddef>
#include <cstdint>

namespace tavro_core::decode {

// Copies `count` frames from frame `first` of the planes (an AVSampleFormat
// given as its number) to `out`, interleaved. False for a sample format that
// has no conversion.
bool interleave_f32(int sample_format, const std::uint8_t* const* planes, std::size_t channels, std::size_t first,
                    std::size_t count, float* out);

}  // namespace tavro_core::decode
