/*
 * Keeps the requested setting apart from the running filters, so one given while closed takes
 * effect at the next open. A change while open holds the old filters beside the new ones, and
 * process blends the two until the count runs out. A seek or a close cuts the blend short.
 */
#include "engine/eq_stage.h"

#include <utility>

namespace tavro_core::engine {

void EqStage::open(std::uint32_t sample_rate, std::uint16_t channels) {
  open_ = true;
  sample_rate_ = sample_rate;
  channels_ = channels;
  active_ = requested_;
  current_ = equalizer_for(active_, sample_rate, channels);
  previous_.reset();
  fading_ = false;
  counter_ = 0;
}

void EqStage::close() {
  open_ = false;
  current_.reset();
  previous_.reset();
  fading_ = false;
  counter_ = 0;
}

void EqStage::set(const persist::EqSettings& settings) {
  requested_ = settings.clamped();
  if (!open_ || requested_ == active_) return;
  active_ = requested_;
  std::optional<Equalizer> next = equalizer_for(active_, sample_rate_, channels_);
  // Off to off, such as new gains with the equaliser disabled: there is nothing to blend, and a
  // fade to off already running goes on.
  if (!current_ && !next) return;
  previous_ = std::exchange(current_, std::move(next));
  fading_ = true;
  counter_ = 0;
}

void EqStage::seek_reset() {
  previous_.reset();
  fading_ = false;
  counter_ = 0;
  if (current_) current_->reset();
}

void EqStage::process(std::span<float> block) {
  if (!open_ || (!current_ && !fading_)) return;
  const std::size_t channels = channels_ == 0 ? 1 : channels_;
  const std::size_t frames = block.size() / channels;
  std::size_t f = 0;
  for (; f < frames && fading_; ++f) {
    float* frame = block.data() + f * channels;
    // 2^-11 is 1/2048: frame 0 is all old, frame 1024 half and half, frame 2047 almost all new.
    const float weight = static_cast<float>(counter_) * 0x1p-11f;
    for (std::size_t c = 0; c < channels; ++c) {
      const float x = frame[c];
      // A missing set stands for off and passes the input unchanged.
      const float fresh = current_ ? current_->process(x, c) : x;
      const float old = previous_ ? previous_->process(x, c) : x;
      frame[c] = (fresh - old) * weight + old;
    }
    if (++counter_ >= CHANGE_OVER_FRAMES) {
      previous_.reset();
      fading_ = false;
    }
  }
  // No change-over (any more): the current filters over the rest at once; a
  // fade to "off" leaves nothing to run.
  if (current_ && f < frames) current_->process_block(block.subspan(f * channels, (frames - f) * channels));
}

}  // namespace tavro_core::engine
