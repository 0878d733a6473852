#pragma once
// Sample-rate conversion from a track's rate to the output device's rate, in
// fixed chunks of input frames, with libsoxr underneath. Engine thread only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct soxr;

namespace tavro_core::engine {

// `frames` at `from_rate` counted at `to_rate`, rounded half up:
// (from + 2 × to × frames) div (2 × from). `from_rate` must not be 0.
std::uint64_t convert_frame_count(std::uint64_t frames, std::uint32_t from_rate, std::uint32_t to_rate);

// One converter for one output opening. Every converter call consumes
// exactly kChunkFrames input frames; output starts with the converter's own
// delay already removed, and flush() ends the stream at exactly
// convert_frame_count(frames_in) output frames. Buffers are sized when it is
// built, so feeding allocates nothing in steady state.
class Resampler {
 public:
  static constexpr std::size_t kChunkFrames = 1024;
  // Converter calls a flush may make: the partial chunk and the zero chunks.
  static constexpr int kMaxFlushCalls = 64;

  // Fails with the converter's text when a rate or the channel count is 0 or
  // the converter cannot be built.
  [[nodiscard]] static std::expected<Resampler, std::string> create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                                    std::uint16_t channels);

  Resampler(Resampler&& other) noexcept;
  Resampler& operator=(Resampler&& other) noexcept;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  // Takes a block of interleaved samples at the input rate (already at the
  // device's channel count) and appends the output of every complete chunk
  // to `staging`; the rest waits for the next block.
  void push(std::span<const float> samples, std::vector<float>& staging);

  // Converts the chunk that starts at sample `offset` of the waiting input
  // and appends its output to `staging`. For a partial chunk only
  // `real_frames` of it are signal and the rest must be zeros. Does nothing
  // when the input does not hold a whole chunk from `offset`.
  void process_chunk(std::size_t offset, bool partial, std::size_t real_frames, std::vector<float>& staging);

  // At the end of a stream: converts what is waiting and pushes the
  // converter's tail out with chunks of zeros (kMaxFlushCalls calls at most),
  // then trims `staging` so that frames_out() equals the rounded converted
  // length of everything fed. Expects `staging` to hold only this flush's
  // output.
  void flush(std::vector<float>& staging);

  // Forgets the signal: waiting input, the converter's history and both
  // counters, as for a fresh converter with the same rates.
  void reset();

  std::uint32_t input_rate() const { return input_rate_; }
  std::uint32_t output_rate() const { return output_rate_; }
  std::uint16_t channels() const { return channels_; }
  std::uint64_t frames_in() const { return frames_in_; }    // input frames fed since built or reset
  std::uint64_t frames_out() const { return frames_out_; }  // output frames delivered since built or reset
  std::size_t waiting_frames() const { return input_.size() / channels_; }
  // The converter's text once a call of it failed; from then on nothing is
  // converted until a reset succeeds.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  Resampler() = default;
  void release();

  soxr* converter_ = nullptr;
  std::vector<float> input_;       // interleaved input waiting for a whole chunk; room for 2 chunks
  std::vector<float> output_;      // one converter call's output
  std::size_t output_frames_ = 0;  // room of output_, in frames
  std::uint16_t channels_ = 0;
  std::uint64_t frames_in_ = 0;
  std::uint64_t frames_out_ = 0;
  std::uint32_t input_rate_ = 0;
  std::uint32_t output_rate_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace tavro_core::engine
