#pragma once
// The output volume with its ramp: a change is spread linearly over the next
// processed block, so it never clicks. Engine thread only.

#include <cstddef>
#include <span>

namespace tavro_core::engine {

class VolumeRamp {
 public:
  float target() const { return target_; }
  float applied() const { return applied_; }

  // The new target, clamped to [0, 1] (NaN counts as 0); the ramp towards
  // it happens in the next block.
  void set_target(float volume);
  // The applied volume jumps to the target: no ramp at the next start.
  void settle() { applied_ = target_; }

  // Scales a block of whole interleaved frames: a linear ramp from the
  // applied volume to the target when they differ (the last frame gets the
  // target exactly), else a plain multiply unless the volume is 1.
  void apply(std::span<float> block, std::size_t channels);

 private:
  float target_ = 1.0f;
  float applied_ = 1.0f;  // the volume of the last processed frame
};

}  // namespace tavro_core::engine
