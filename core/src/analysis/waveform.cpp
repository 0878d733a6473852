/*
 * Cuts the samples into nearly equal integer ranges and scans each for its lowest and highest
 * value.
 */
#include "analysis/waveform.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavro_core::analysis {

void waveform(std::span<const float> samples, std::size_t buckets, std::vector<std::pair<float, float>>& out) {
  out.clear();
  const std::size_t length = samples.size();
  if (length == 0) return;
  out.reserve(buckets);
  // 128-bit products: length × bucket index must not wrap.
  const auto edge = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned __int128>(length) * i / buckets);
  };
  for (std::size_t i = 0; i < buckets; ++i) {
    std::size_t start = edge(i);
    // Keeps at least one sample per bucket: 3 samples in 6 buckets give edges 0, 0, 1, so bucket 0
    // would otherwise be empty.
    const std::size_t end = std::min(std::max(edge(i + 1), start + 1), length);
    if (start > 0) start -= 1;
    float lo = NAN;
    float hi = NAN;
    for (std::size_t n = start; n < end; ++n) {
      const float x = samples[n];
      // NaN marks "nothing found yet" in both bounds, so it must not enter as a sample.
      if (std::isnan(x)) continue;
      if (std::isnan(lo) || x < lo) lo = x;
      if (std::isnan(hi) || x > hi) hi = x;
    }
    if (std::isnan(lo)) lo = hi = 0.0f;
    out.emplace_back(lo, hi);
  }
}

}  // namespace tavro_core::analysis
