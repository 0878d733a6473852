#pragma once
// One opened audio file inside the engine: its decoder, its now-playing
// record, the decoded samples not yet handed on, its position and its
// ReplayGain factor. Owned by one engine slot at a time; it may be opened on
// a "tavro-open-next" thread and is then handed over whole.

#include "decode/decoder.h"
#include "engine/track_info.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavro_core::engine {

class TrackSource {
 public:
  // Opens the file and reads its tags (unreadable tags are logged and left
  // out). Fails with "<path>: <decoder's error>".
  [[nodiscard]] static std::expected<TrackSource, std::string> open(const std::filesystem::path& path);

  // A source over a decoder that is already open.
  TrackSource(TrackInfo info, std::unique_ptr<decode::AudioDecoder> decoder);

  TrackSource(TrackSource&&) noexcept = default;
  TrackSource& operator=(TrackSource&&) noexcept = default;

  // Appends up to `max_frames` whole frames (times the gain factor unless it
  // is exactly 1) to `out` and returns how many; fewer than asked means the
  // stream has ended, and from then on it returns 0 without reading. A
  // decoding error appends nothing.
  [[nodiscard]] std::expected<std::size_t, decode::DecodeError> read_frames(std::size_t max_frames,
                                                                            std::vector<float>& out);

  // Forgets what was decoded ahead and moves the decoder to `frame`;
  // position() is then where the decoder stands, also after a failure.
  [[nodiscard]] std::expected<void, decode::DecodeError> seek(std::uint64_t frame);

  const TrackInfo& info() const { return info_; }
  std::uint64_t position() const { return position_; }
  // True after opening and after a seek, until the first read.
  bool fresh() const { return fresh_; }
  bool ended() const { return ended_; }
  float gain() const { return gain_; }
  void set_gain(float gain) { gain_ = gain; }

 private:
  TrackInfo info_;
  std::vector<float> pending_;  // decoded interleaved samples not yet handed on
  std::size_t consumed_ = 0;    // samples at the front of pending_ already handed on
  std::vector<float> scratch_;  // the decoder's output buffer
  std::unique_ptr<decode::AudioDecoder> decoder_;
  std::uint64_t position_ = 0;  // source frame of the next frame handed on
  float gain_ = 1.0f;
  bool ended_ = false;
  bool fresh_ = true;
};

}  // namespace tavro_core::engine
