// Rendering, transitions and the end of a track: the Playing part of each
// turn of the engine's loop.

#include "engine/engine.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavro_core::engine {

namespace {

constexpr Engine::Wait kNoWait{0};
constexpr Engine::Wait kPollWait{5};

bool same_format(const TrackInfo& a, const TrackInfo& b) {
  return a.sample_rate == b.sample_rate && a.channels == b.channels;
}

}  // namespace

Engine::Wait Engine::play_turn() {
  if (!sink_ || !current_) return kPollWait;
  const Wait wait = staged_written_ < staging_.size() ? write_staging() : draining_ ? finish_drain() : render();
  // A turn that waits has written all it can for now (the track has ended or
  // its successor is on its way): the device may begin.
  if (filling_ && wait != kNoWait && sink_) start_filled_output();
  return wait;
}

void Engine::start_filled_output() {
  filling_ = false;
  sink_->set_paused(false);
}

Engine::Wait Engine::write_staging() {
  const std::span<const float> rest = std::span<const float>(staging_).subspan(staged_written_);
  // The device begins just before the write that fills the ring: it starts
  // on a ring full but for this write, and a full ring is always playing.
  if (filling_ && rest.size() >= sink_->free_space()) start_filled_output();
  const std::size_t taken = sink_->write(rest);
  staged_written_ += taken;
  frames_written_ += taken / std::max<std::uint16_t>(sink_->format().channels, 1);
  return taken > 0 ? kNoWait : kPollWait;
}

Engine::Wait Engine::render() {
  staging_.clear();
  staged_written_ = 0;
  for (;;) {
    read_buffer_.clear();
    const std::uint16_t channels = current_->info().channels;
    std::size_t frames = 0;
    if (silence_left_ > 0) {
      frames = static_cast<std::size_t>(std::min<std::uint64_t>(silence_left_, kBlockFrames));
      read_buffer_.assign(frames * channels, 0.0f);
      silence_left_ -= frames;
    } else if (after_gap_) {
      current_ = std::move(after_gap_);
      after_gap_.reset();
      push_track_marker(current_->info());
      continue;
    } else if (fading_) {
      auto mixed = crossfade_block();
      if (!mixed) return decode_failed(mixed.error());
      frames = *mixed;
    } else {
      std::size_t limit = kBlockFrames;
      const TrackInfo& info = current_->info();
      if (transition_.kind == Transition::Crossfade && next_ && same_format(next_->info(), info) && info.frames) {
        const std::uint64_t fade = frames_at(transition_.length, info.sample_rate);
        const std::uint64_t left = *info.frames > current_->position() ? *info.frames - current_->position() : 0;
        if (fade > 0 && left > 0 && left <= fade) {
          fading_.emplace(Fading{std::move(*current_), left, 0});
          current_ = std::move(next_);
          next_.reset();
          push_track_marker(current_->info());
          continue;
        }
        // A block ends exactly where the fade must begin.
        if (fade > 0 && left > fade) limit = static_cast<std::size_t>(std::min<std::uint64_t>(left - fade, limit));
      }
      auto read = current_->read_frames(limit, read_buffer_);
      if (!read) return decode_failed(read.error());
      if (*read == 0) {
        bool again = false;
        const Wait wait = end_of_track(again);
        if (again) continue;
        return wait;
      }
      frames = *read;
    }
    map_channels(channels, sink_->format().channels);
    const std::size_t start = staging_.size();
    if (resampler_) {
      resampler_->push(mapped_buffer_, staging_);
      if (resampler_->failure()) return resampler_failed();
    } else {
      staging_.insert(staging_.end(), mapped_buffer_.begin(), mapped_buffer_.end());
    }
    sound_.process_block(staging_, start, tap_.get());
    frames_rendered_ += frames;
    if (!staging_.empty()) return write_staging();
  }
}

std::expected<std::size_t, decode::DecodeError> Engine::crossfade_block() {
  const std::size_t channels = current_->info().channels;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(fading_->length - fading_->position, kBlockFrames));
  auto incoming = current_->read_frames(n, read_buffer_);
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  fade_buffer_.clear();
  auto outgoing = fading_->source.read_frames(n, fade_buffer_);
  if (!outgoing) return std::unexpected(std::move(outgoing.error()));
  read_buffer_.resize(n * channels, 0.0f);
  fade_buffer_.resize(n * channels, 0.0f);
  // Equal power: the incoming track rises along sin, the outgoing falls
  // along cos, so the summed power stays level.
  const float length = static_cast<float>(fading_->length);
  for (std::size_t i = 0; i < n; ++i) {
    const float p = static_cast<float>(fading_->position + i) / length;
    const float t = p * (std::numbers::pi_v<float> / 2.0f);
    const float rise = std::sin(t);
    const float fall = std::cos(t);
    for (std::size_t c = 0; c < channels; ++c) {
      float& x = read_buffer_[i * channels + c];
      x = x * rise + fade_buffer_[i * channels + c] * fall;
    }
  }
  fading_->position += n;
  std::size_t frames = n;
  if (*incoming < n && *outgoing < n) {
    frames = std::max(*incoming, *outgoing);
    read_buffer_.resize(frames * channels);
  }
  if (*outgoing < n || fading_->position >= fading_->length) fading_.reset();
  return frames;
}

void Engine::map_channels(std::uint16_t from, std::uint16_t to) {
  mapped_buffer_.clear();
  if (to == 0 || from == 0) return;
  const std::size_t frames = read_buffer_.size() / from;
  if (from == to) {
    mapped_buffer_.assign(read_buffer_.begin(), read_buffer_.begin() + static_cast<std::ptrdiff_t>(frames * from));
    return;
  }
  mapped_buffer_.resize(frames * to, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* in = read_buffer_.data() + f * from;
    float* out = mapped_buffer_.data() + f * to;
    if (from == 1) {
      // Mono goes to the first two channels, the others stay silent.
      out[0] = in[0];
      if (to >= 2) out[1] = in[0];
    } else {
      for (std::size_t j = 0; j < std::min<std::size_t>(from, to); ++j) out[j] = in[j];
    }
  }
}

Engine::Wait Engine::end_of_track(bool& render_again) {
  std::optional<TrackSource> successor = std::move(next_);
  next_.reset();
  if (!successor) {
    // A successor on its way: look again next turn.
    if (open_next_pending_) return kPollWait;
    return end_of_stream();
  }
  if (same_format(successor->info(), current_->info())) {
    silence_left_ =
        transition_.kind == Transition::Gap ? frames_at(transition_.length, successor->info().sample_rate) : 0;
    after_gap_ = std::move(successor);
    render_again = true;
    return kNoWait;
  }
  after_drain_ = std::move(successor);
  return end_of_stream();
}

Engine::Wait Engine::end_of_stream() {
  staging_.clear();
  staged_written_ = 0;
  if (resampler_) {
    resampler_->flush(staging_);
    if (resampler_->failure()) return resampler_failed();
    sound_.process_block(staging_, 0, tap_.get());
  }
  sound_.flush_limiter(staging_);
  draining_ = true;
  return kNoWait;
}

Engine::Wait Engine::finish_drain() {
  if (played_count() < frames_written_) return kPollWait;
  // Every start the device has now played is announced before the output
  // closes.
  advance_markers();
  if (after_drain_) {
    current_ = std::move(after_drain_);
    after_drain_.reset();
    close_output();
    send(event::Advanced{current_->info()});
    const TrackInfo& info = current_->info();
    if (!open_output(info.sample_rate, info.channels, 0)) {
      // No sound for the new format: pause with it current, so Resume
      // tries again, rather than play silence.
      seek_to_frame(0);
      set_state(PlayState::Paused);
      return kPollWait;
    }
    return kNoWait;  // it plays once filled
  }
  send(event::Ended{});
  close_output();
  seek_to_frame(0);
  set_state(PlayState::Stopped);
  return kPollWait;
}

Engine::Wait Engine::decode_failed(const decode::DecodeError& error) {
  return playback_failed("decode error: " + decode::to_string(error));
}

Engine::Wait Engine::resampler_failed() {
  return playback_failed(fmt::format("resampler {} -> {} Hz failed: {}", resampler_->input_rate(),
                                     resampler_->output_rate(), *resampler_->failure()));
}

Engine::Wait Engine::playback_failed(std::string text) {
  send(event::Error{std::move(text)});
  if (markers_.size() >= 2) advance_markers();
  close_output();
  seek_to_frame(0);
  set_state(PlayState::Stopped);
  return kPollWait;
}

}  // namespace tavro_core::engine
