/*
 * Keeps the newest output in two rings addressed by a running frame count, and copies out a window
 * ending at the playback position rather than at the newest write. Writer and reader share the
 * rings and both counts under one mutex.
 */
#include "engine/tap.h"

#include <algorithm>

namespace tavro_core::engine {

Tap::Tap() = default;

std::uint32_t Tap::copy_latest(std::size_t count, std::vector<float>& left, std::vector<float>& right) const {
  left.clear();
  right.clear();
  const std::size_t n = std::min(count, kFrames);
  std::lock_guard lock(mutex_);
  // Capped by written_, so a larger played count never reaches unwritten slots.
  const std::uint64_t end = std::min(written_, played_);
  const std::uint64_t oldest = written_ > kFrames ? written_ - kFrames : 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The frame wanted is end − n + i; below 0 it lies before the start.
    const std::uint64_t back = n - i;
    // The first test keeps the unsigned end − back from wrapping. With 20000 written, 19000 played
    // and 16384 asked for, frames 2616 to 3615 are already overwritten and become 1000 zeros.
    if (back > end || end - back < oldest) {
      left.push_back(0.0f);
      right.push_back(0.0f);
    } else {
      const std::size_t slot = static_cast<std::size_t>((end - back) % kFrames);
      left.push_back(left_[slot]);
      right.push_back(right_[slot]);
    }
  }
  return sample_rate_;
}

void Tap::write(std::span<const float> block, std::uint16_t channels) {
  if (channels == 0) return;
  const std::size_t frames = block.size() / channels;
  const std::size_t second = channels >= 2 ? 1 : 0;
  std::lock_guard lock(mutex_);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t slot = static_cast<std::size_t>(written_ % kFrames);
    left_[slot] = block[f * channels];
    right_[slot] = block[f * channels + second];
    ++written_;
  }
}

void Tap::reset(std::uint32_t sample_rate) {
  std::lock_guard lock(mutex_);
  written_ = 0;
  played_ = 0;
  sample_rate_ = sample_rate;
}

void Tap::set_played(std::uint64_t played) {
  std::lock_guard lock(mutex_);
  played_ = played;
}

}  // namespace tavro_core::engine
