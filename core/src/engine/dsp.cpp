/*
 * Runs rendered blocks in place through the equaliser, an optional tap, the volume and the
 * limiter. open_output must come first: it sets the channel count that divides blocks into frames
 * and creates the limiter that process_block uses.
 */
#include "engine/dsp.h"

#include <algorithm>

namespace tavro_core::engine {

void SoundPath::open_output(std::uint32_t sample_rate, std::uint16_t channels) {
  open_ = true;
  // At least one, because process_block divides by it.
  channels_ = std::max<std::uint16_t>(channels, 1);
  eq_.open(sample_rate, channels_);
  limiter_.emplace(sample_rate, channels_);
}

void SoundPath::close_output() {
  open_ = false;
  eq_.close();
  limiter_.reset();
}

void SoundPath::seek_reset() {
  eq_.seek_reset();
  if (limiter_) limiter_->reset();
}

void SoundPath::process_block(std::vector<float>& staging, std::size_t start, BlockTap* tap) {
  if (!open_) return;
  // Rounds down to whole frames: 7 stereo samples give 3.
  const std::size_t frames = (staging.size() - start) / channels_;
  const std::span<float> block(staging.data() + start, frames * channels_);
  if (frames > 0) {
    eq_.process(block);
    if (tap != nullptr) tap->write(block, channels_);
    volume_.apply(block, channels_);
  }
  // An open output always has its limiter.
  limiter_->process(staging, start);
}

void SoundPath::flush_limiter(std::vector<float>& staging) {
  if (limiter_) limiter_->flush(staging);
}

}  // namespace tavro_core::engine
