#pragma once
// Measuring a track's Features from its decoded samples: frames of 2048 mono
// samples every 512, each one FFT and fixed-size work. One extractor per
// file, fed front to back, finished once; it belongs to one thread.

#include "base/fft.h"
#include "features/record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tavro_core::features {

inline constexpr std::size_t FRAME_SIZE = 2048;
inline constexpr std::size_t HOP_SIZE = 512;
inline constexpr std::size_t MEL_BANDS = 40;
inline constexpr std::size_t MIN_FRAMES = 200;  // fewer analysed frames give no record

class FeatureExtractor {
 public:
  FeatureExtractor(std::uint32_t rate, std::uint16_t channels);

  // Feeds interleaved samples; a trailing part of a frame is dropped.
  void push(std::span<const float> samples);
  // The record, or none with fewer than 200 analysed (non-silent) frames or
  // a value that is not finite.
  std::optional<Features> finish() &&;

  // The pitch class bin k counts for in the chroma profile, if it counts.
  std::optional<int> chroma_class(std::size_t bin) const;
  std::size_t frames_analysed() const { return frames_; }

 private:
  struct MelWeight {
    std::uint32_t bin;
    float weight;
  };

  void analyse_frame();

  float rate_;
  std::size_t channels_;
  float bin_hz_;
  std::array<float, FRAME_SIZE> window_{};
  analysis::RealFft fft_;
  std::array<float, FRAME_SIZE> pending_{};  // mono samples not yet analysed, the oldest first
  std::size_t pending_count_ = 0;
  std::array<std::vector<MelWeight>, MEL_BANDS> mel_;
  std::vector<std::int8_t> chroma_map_;  // pitch class per bin 0 … 1024, −1 when it does not count
  std::vector<std::pair<std::uint32_t, std::uint8_t>> chroma_bins_;  // the bins that count, with their class
  std::vector<double> bin_frequencies_;  // k·Δf for k = 0 … 1024
  std::array<std::array<double, MEL_BANDS>, 13> dct_{};  // cos(π·n·(b + 0.5) / 40) for n = 1 … 13
  std::array<float, MEL_BANDS> previous_log_mel_{};
  bool has_previous_ = false;
  std::array<float, FRAME_SIZE / 2 + 1> power_{};

  std::array<double, 13> mfcc_sum_{};
  std::array<double, 13> mfcc_squares_{};
  double centroid_sum_ = 0, centroid_squares_ = 0;
  double rolloff_sum_ = 0, rolloff_squares_ = 0;
  std::array<double, 12> chroma_sum_{};
  std::size_t frames_ = 0;
  std::vector<float> levels_;  // dBFS of each analysed frame
  std::vector<float> flux_;    // one per frame, silent frames included
};

FeatureExtractor extractor_new(std::uint32_t rate, std::uint16_t channels);
void push(FeatureExtractor& extractor, std::span<const float> samples);
std::optional<Features> finish(FeatureExtractor&& extractor);

// Mel scale in single precision: 2595·log10(1 + f / 700) and its inverse.
float hz_to_mel(float hz);
float mel_to_hz(float mel);

// Tempo and beat strength from the spectral flux of every frame, for a
// stream at `rate`: tempos from 60 to 200 beats per minute, preferring about
// 120. Both 0 when there is no steady beat or too little sound.
struct Tempo {
  float bpm = 0;
  float beat = 0;
};
Tempo estimate_tempo(std::span<const float> flux, float rate);

}  // namespace tavro_core::features
