#pragma once
// The newest output samples for the visualiser: two rings of the processed
// signal after the equaliser and before volume and limiter, with the frames
// written and played. Thread model: the engine thread writes (every block,
// and the counts on every status publication); the window reads with
// copy_latest. Both sides hold the mutex only for one copy.

#include "engine/dsp.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace tavro_core::engine {

class Tap final : public BlockTap {
 public:
  static constexpr std::size_t kFrames = 16384;

  // Both rings silent, nothing written or played, rate 0.
  Tap();

  // Fills `left` and `right` (their storage reused) with exactly
  // min(count, kFrames) frames, oldest first, ending with the frame the
  // device played last; frames not yet played, already overwritten or from
  // before the start are zeros. Returns the output's rate (0 with no output).
  std::uint32_t copy_latest(std::size_t count, std::vector<float>& left, std::vector<float>& right) const;

  // Engine thread: one processed block of whole frames; a mono output fills
  // both rings with its one channel.
  void write(std::span<const float> block, std::uint16_t channels) override;
  // Engine thread: the output's counting restarted (or it closed, rate 0).
  void reset(std::uint32_t sample_rate);
  // Engine thread: frames of the written count the device has played.
  void set_played(std::uint64_t played);

 private:
  mutable std::mutex mutex_;  // protects everything below
  std::array<float, kFrames> left_{};
  std::array<float, kFrames> right_{};
  std::uint64_t written_ = 0;  // frame k lies at k mod kFrames
  std::uint64_t played_ = 0;
  std::uint32_t sample_rate_ = 0;
};

}  // namespace tavro_core::engine
