/*
 * Holds sound back for a short look-ahead and eases the gain down before a peak comes out. process
 * puts each frame in a delay ring and the gain it needs in a second ring, a sliding-window
 * minimum; release_frame moves gain_ towards that minimum and writes the oldest frame out. pushed_
 * and released_ count frames since the last reset, and their difference is the number waiting.
 */
#include "engine/limiter.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace tavro_core::engine {
namespace {

// NaN becomes 0 so that it never reaches the device.
float clamp_to_ceiling(float x) {
  if (x > Limiter::CEILING) return Limiter::CEILING;
  if (x < -Limiter::CEILING) return -Limiter::CEILING;
  return std::isnan(x) ? 0.0f : x;
}

}  // namespace

template <typename T>
void Limiter::Ring<T>::push_back(const T& value) {
  assert(count < slots.size());
  slots[index(count)] = value;
  ++count;
}

// At 44100 Hz the look-ahead is 88 frames and attack_ about 0.044, so the gain covers about 98 %
// of its way before the peak leaves.
Limiter::Limiter(std::uint32_t sample_rate, std::uint16_t channels)
    : channels_(std::max<std::size_t>(channels, 1)),
      lookahead_(std::max<std::size_t>(1, static_cast<std::size_t>(sample_rate) * 2 / 1000)),
      attack_(1.0 - std::exp(-1000.0 / (static_cast<double>(sample_rate) * 0.5))),
      release_(1.0 - std::exp(-1000.0 / (static_cast<double>(sample_rate) * 80.0))) {
  delay_.slots.resize((lookahead_ + 1) * channels_);
  // L + 1 frames wait at most, and the entry of the frame released last can
  // linger at the front until the next release: L + 2 entries.
  window_.slots.resize(lookahead_ + 2);
  pending_.reserve(8192 * channels_);
}

void Limiter::process(std::vector<float>& staging, std::size_t start) {
  assert(start <= staging.size());
  const std::size_t frames = (staging.size() - start) / channels_;
  // Copied aside because the released frames are written back into the same list.
  pending_.assign(staging.begin() + static_cast<std::ptrdiff_t>(start),
                  staging.begin() + static_cast<std::ptrdiff_t>(start + frames * channels_));
  staging.resize(start);

  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = pending_.data() + f * channels_;
    float peak = 0.0f;
    for (std::size_t c = 0; c < channels_; ++c) peak = std::max(peak, std::fabs(frame[c]));  // NaN loses
    const float needed = peak > CEILING ? CEILING / peak : 1.0f;
    while (window_.count > 0 && window_.at(window_.count - 1).second >= needed) window_.pop_back();
    // The entries just removed asked for no more reduction than this frame and leave earlier, so
    // they could not become the minimum again.
    window_.push_back({pushed_, needed});
    ++pushed_;
    for (std::size_t c = 0; c < channels_; ++c) delay_.push_back(frame[c]);
    if (pushed_ - released_ > lookahead_) release_frame(staging);
  }
}

void Limiter::release_frame(std::vector<float>& staging) {
  if (released_ == pushed_) return;
  while (window_.count > 0 && window_.at(0).first < released_) window_.pop_front();
  const double target = window_.count > 0 ? window_.at(0).second : 1.0;
  if (gain_ > target) {
    gain_ += (target - gain_) * attack_;
  } else {
    gain_ += (target - gain_) * release_;
    // The curve only creeps towards 1; the snap lets quiet sound pass unmultiplied.
    if (target == 1.0 && gain_ > 0.99999) gain_ = 1.0;
  }
  for (std::size_t c = 0; c < channels_; ++c) {
    float x = delay_.at(0);
    delay_.pop_front();
    if (gain_ != 1.0) x = static_cast<float>(static_cast<double>(x) * gain_);
    // The gain may not have quite reached its target, so the clamp is what guarantees the ceiling.
    staging.push_back(clamp_to_ceiling(x));
  }
  ++released_;
}

void Limiter::flush(std::vector<float>& staging) {
  while (released_ < pushed_) release_frame(staging);
}

void Limiter::reset() {
  delay_.clear();
  window_.clear();
  pushed_ = 0;
  released_ = 0;
  gain_ = 1.0;
}

}  // namespace tavro_core::engine
