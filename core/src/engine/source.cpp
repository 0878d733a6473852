/*
 * Opening a file yields a decoder and a filled-in record of the track. Reads then pull decoder
 * blocks through scratch_ into the pending_ queue and hand on as many frames as the caller asked
 * for, whatever the decoder's block size. A seek empties that queue and takes the new position
 * from the decoder, so queue and decoder stay in step.
 */
#include "engine/source.h"

#include "base/log.h"
#include "base/text.h"

#include <algorithm>
#include <utility>

namespace tavro_core::engine {

std::expected<TrackSource, std::string> TrackSource::open(const std::filesystem::path& path) {
  auto decoder = decode::open_file(path);
  if (!decoder) return std::unexpected(path.string() + ": " + decode::to_string(decoder.error()));
  std::optional<tags::TrackTags> tags;
  if (auto read = tags::read_tags(path)) {
    tags = std::move(*read);
  } else {
    log::warn("tavro_core::engine::source", "{}", text::escape_controls(tags::to_string(read.error())));
  }
  const decode::StreamSpec& spec = (*decoder)->spec();
  TrackInfo info{.frames = spec.frames,
                 .bits = spec.bits_per_sample,
                 .codec = spec.codec,
                 .sample_rate = spec.sample_rate,
                 .channels = spec.channels,
                 .path = path,
                 .tags = std::move(tags)};
  // A tag's bit depth only fills a gap; a depth given by the decoder wins.
  if (!info.bits && info.tags && info.tags->bit_depth) info.bits = *info.tags->bit_depth;
  return TrackSource(std::move(info), std::move(*decoder));
}

TrackSource::TrackSource(TrackInfo info, std::unique_ptr<decode::AudioDecoder> decoder)
    : info_(std::move(info)), decoder_(std::move(decoder)) {}

std::expected<std::size_t, decode::DecodeError> TrackSource::read_frames(std::size_t max_frames,
                                                                         std::vector<float>& out) {
  fresh_ = false;
  // At least 1, so a record with 0 channels cannot cause a division by zero.
  const std::size_t channels = std::max<std::size_t>(info_.channels, 1);
  std::size_t available = (pending_.size() - consumed_) / channels;
  // With 300 frames waiting, 1000 asked for and blocks of 512, two reads bring 1324; 1000 go out
  // and 324 wait.
  while (available < max_frames && !ended_) {
    auto got = decoder_->read(scratch_);
    // Nothing has reached `out` yet, and samples already queued stay for a later call.
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      ended_ = true;
      break;
    }
    // Compacted only here, when new samples arrive; reading just advances
    // consumed_.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
    pending_.insert(pending_.end(), scratch_.begin(), scratch_.end());
    available = pending_.size() / channels;
  }
  const std::size_t frames = std::min(max_frames, available);
  const std::size_t samples = frames * channels;
  const std::size_t at = out.size();
  const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(consumed_);
  out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(samples));
  if (gain_ != 1.0f) {
    for (std::size_t i = at; i < out.size(); ++i) out[i] *= gain_;
  }
  consumed_ += samples;
  position_ += frames;
  return frames;
}

std::expected<void, decode::DecodeError> TrackSource::seek(std::uint64_t frame) {
  // Cleared before the decoder moves, so old samples are gone even if the seek fails.
  pending_.clear();
  consumed_ = 0;
  ended_ = false;
  fresh_ = true;
  auto reached = decoder_->seek(frame);
  if (!reached) {
    position_ = decoder_->position();
    return std::unexpected(std::move(reached.error()));
  }
  position_ = *reached;
  return {};
}

}  // namespace tavro_core::engine
