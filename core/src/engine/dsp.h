#pragma once
// The sound path of every rendered block, in this order: equaliser, the
// visualiser's tap (so it shows the music independent of the volume),
// volume with its ramp, limiter. It exists for one open output at a time;
// the requested equaliser setting and the volume outlive the output.
// Engine thread only.

#include "engine/eq_stage.h"
#include "engine/limiter.h"
#include "engine/volume.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavro_core::engine {

// Where the processed block goes after the equaliser: the engine's tap for
// the visualiser. Called with whole interleaved frames.
class BlockTap {
 public:
  virtual void write(std::span<const float> block, std::uint16_t channels) = 0;

 protected:
  ~BlockTap() = default;
};

class SoundPath {
 public:
  // A new output: the equaliser built from the requested setting, a fresh
  // limiter for the format.
  void open_output(std::uint32_t sample_rate, std::uint16_t channels);
  // The output is gone: filters and limiter are dropped.
  void close_output();
  // A seek: change-over ended, filter states zeroed, limiter emptied.
  void seek_reset();

  // Processes staging[start …] in place (whole frames of the output's
  // channel count); afterwards staging holds, from `start` on, the frames the
  // limiter released. Does nothing while no output is open. `tap` may be
  // null.
  void process_block(std::vector<float>& staging, std::size_t start, BlockTap* tap);

  // Releases what the limiter still holds (the end of the stream for this
  // output format) onto the end of `staging`.
  void flush_limiter(std::vector<float>& staging);

  EqStage& eq() { return eq_; }
  const EqStage& eq() const { return eq_; }
  VolumeRamp& volume() { return volume_; }
  const VolumeRamp& volume() const { return volume_; }
  bool is_open() const { return open_; }

 private:
  EqStage eq_;
  VolumeRamp volume_;
  std::optional<Limiter> limiter_;
  bool open_ = false;
  std::uint16_t channels_ = 0;
};

}  // namespace tavro_core::engine
