#pragma once
// The reduction of a block of samples to (minimum, maximum) pairs per bucket
// for drawing a waveform.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace tavro_core::analysis {

// Replaces `out` with `buckets` pairs over `samples` (none when there are no
// samples). Each bucket starts one sample early so drawn segments join;
// with more buckets than samples neighbouring samples repeat. NaN samples
// are ignored; a bucket with nothing else gives (0, 0).
void waveform(std::span<const float> samples, std::size_t buckets, std::vector<std::pair<float, float>>& out);

}  // namespace tavro_core::analysis
