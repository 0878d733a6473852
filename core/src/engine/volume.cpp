/*
 * Scales blocks by a volume that glides from the last applied value to the target within one
 * block, then stays there.
 */
#include "engine/volume.h"

#include <algorithm>
#include <cmath>

namespace tavro_core::engine {

void VolumeRamp::set_target(float volume) { target_ = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f); }

void VolumeRamp::apply(std::span<float> block, std::size_t channels) {
  const std::size_t frames = channels == 0 ? 0 : block.size() / channels;
  // An empty block leaves applied_ alone, so the ramp still waits for real frames.
  if (frames == 0) return;
  if (target_ != applied_) {
    // From 1 to 0.5 over 4 frames the step is −0.125, giving 0.875, 0.75, 0.625, 0.5.
    const float step = (target_ - applied_) / static_cast<float>(frames);
    for (std::size_t t = 1; t <= frames; ++t) {
      // The last frame lands on the target even where t × step rounds off.
      const float factor = t == frames ? target_ : applied_ + static_cast<float>(t) * step;
      float* frame = block.data() + (t - 1) * channels;
      for (std::size_t c = 0; c < channels; ++c) frame[c] *= factor;
    }
  } else if (target_ != 1.0f) {
    for (std::size_t i = 0; i < frames * channels; ++i) block[i] *= target_;
  }
  applied_ = target_;
}

}  // namespace tavro_core::engine
