/*
 * Converts interleaved float samples from one rate to another with libsoxr, in chunks of fixed
 * size. push collects samples in input_ and converts each full chunk, and the rest waits for the
 * next push. flush pads that rest with zeros, drives the tail out of the filter and trims the
 * result to the length the input implies. A soxr error stays in failure_, and process_chunk then
 * does nothing until reset clears it.
 */
#include "engine/resample.h"

#include <soxr.h>

#include <algorithm>
#include <utility>

namespace tavro_core::engine {

// Rounds frames × to_rate / from_rate to the nearest whole number, halves up: 3 frames from 44100
// to 48000 give (44100 + 288000) / 88200 = 3. The product can exceed 64 bits, hence the wider
// type. from_rate must not be 0.
std::uint64_t convert_frame_count(std::uint64_t frames, std::uint32_t from_rate, std::uint32_t to_rate) {
  const unsigned __int128 from = from_rate;
  const unsigned __int128 n = (from + 2 * static_cast<unsigned __int128>(to_rate) * frames) / (2 * from);
  return n > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(n);
}

std::expected<Resampler, std::string> Resampler::create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                        std::uint16_t channels) {
  if (input_rate == 0 || output_rate == 0) return std::unexpected(std::string("sample rate is 0"));
  if (channels == 0) return std::unexpected(std::string("channel count is 0"));
  // soxr's "high quality" (20-bit precision, linear phase) in single
  // precision, on the calling thread. Its output is aligned with its input:
  // the filter's delay is removed from the front by soxr itself.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t converter = soxr_create(input_rate, output_rate, channels, &error, &io, &quality, &runtime);
  if (error || !converter) {
    // No Resampler owns the converter yet, so it has to be freed by hand.
    if (converter) soxr_delete(converter);
    return std::unexpected(std::string(error ? error : "cannot create the converter"));
  }
  Resampler r;
  r.converter_ = converter;
  r.channels_ = channels;
  r.input_rate_ = input_rate;
  r.output_rate_ = output_rate;
  // Less than a chunk waits between pushes, so a push of up to one chunk fits without growing the
  // buffer.
  r.input_.reserve(2 * kChunkFrames * channels);
  // soxr hands out its output in bursts of up to about one and a half times
  // the chunk's share; twice that plus a margin needs no second call.
  r.output_frames_ = static_cast<std::size_t>(2 * convert_frame_count(kChunkFrames, input_rate, output_rate) + 64);
  r.output_.assign(r.output_frames_ * channels, 0.0f);
  return r;
}

// The assignment calls release() first, so this relies on converter_ starting out null.
Resampler::Resampler(Resampler&& other) noexcept { *this = std::move(other); }

Resampler& Resampler::operator=(Resampler&& other) noexcept {
  if (this != &other) {
    release();
    // The source is left with null, so the converter is freed only once.
    converter_ = std::exchange(other.converter_, nullptr);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    output_frames_ = other.output_frames_;
    channels_ = other.channels_;
    frames_in_ = other.frames_in_;
    frames_out_ = other.frames_out_;
    input_rate_ = other.input_rate_;
    output_rate_ = other.output_rate_;
    failure_ = std::move(other.failure_);
  }
  return *this;
}

Resampler::~Resampler() { release(); }

void Resampler::release() {
  if (converter_) soxr_delete(converter_);
  converter_ = nullptr;
}

void Resampler::push(std::span<const float> samples, std::vector<float>& staging) {
  input_.insert(input_.end(), samples.begin(), samples.end());
  frames_in_ += samples.size() / channels_;
  const std::size_t chunk = kChunkFrames * channels_;
  std::size_t offset = 0;
  while (input_.size() - offset >= chunk) {
    process_chunk(offset, false, kChunkFrames, staging);
    offset += chunk;
  }
  // One erase after the loop moves the remainder to the front once instead of once per chunk.
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void Resampler::process_chunk(std::size_t offset, bool partial, std::size_t real_frames, std::vector<float>& staging) {
  // soxr needs no notice of padding: the zeros are its input like any other.
  (void)partial;
  (void)real_frames;
  const std::size_t chunk = kChunkFrames * channels_;
  // soxr reads a whole chunk from `offset`, so a shorter rest must not get past this point.
  if (!converter_ || failure_ || offset > input_.size() || input_.size() - offset < chunk) return;
  const float* in = input_.data() + offset;
  std::size_t left = kChunkFrames;
  for (;;) {
    std::size_t used = 0;
    std::size_t made = 0;
    // The input pointer is never null, which soxr would take as the end of the input; flush feeds
    // zeros instead.
    if (soxr_error_t error = soxr_process(converter_, in, left, &used, output_.data(), output_frames_, &made)) {
      failure_ = error;
      return;
    }
    staging.insert(staging.end(), output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(made * channels_));
    frames_out_ += made;
    in += used * channels_;
    left -= used;
    // A full output buffer may have left output (or input) behind.
    if (left == 0 && made < output_frames_) return;
  }
}

void Resampler::flush(std::vector<float>& staging) {
  // The length due for all input since the last reset: 44100 frames from 44100 to 48000 Hz make
  // 48000.
  const std::uint64_t expected = convert_frame_count(frames_in_, input_rate_, output_rate_);
  const std::size_t chunk = kChunkFrames * channels_;
  if (frames_out_ < expected) {
    const std::size_t real = waiting_frames();
    // push leaves less than a chunk behind, so this only ever adds zeros.
    input_.resize(chunk, 0.0f);
    process_chunk(0, true, real, staging);
    // The real samples went in with the first call; from here on the chunk is pure silence that
    // pushes the delayed tail out.
    std::fill(input_.begin(), input_.end(), 0.0f);
    // The limit ends the loop even when the converter yields nothing more, as after a failure.
    for (int calls = 1; calls < kMaxFlushCalls && frames_out_ < expected; ++calls) {
      process_chunk(0, true, 0, staging);
    }
    input_.clear();
  }
  if (frames_out_ > expected) {
    // Zeros fed in come out as extra frames, and they sit at the end of the list.
    const std::size_t excess = static_cast<std::size_t>(frames_out_ - expected) * channels_;
    if (staging.size() >= excess) staging.resize(staging.size() - excess);
    // With the counts equal, a second flush without a push in between adds nothing.
    frames_out_ = expected;
  }
}

// The counts restart together with the converter, because flush compares them to find the length
// still due.
void Resampler::reset() {
  input_.clear();
  frames_in_ = 0;
  frames_out_ = 0;
  if (converter_) {
    soxr_error_t error = soxr_clear(converter_);
    failure_ = error ? std::optional<std::string>(error) : std::nullopt;
  }
}

}  // namespace tavro_core::engine
