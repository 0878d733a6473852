#pragma once
// Integrated loudness of a whole stream by ITU-R BS.1770 (K-weighting,
// 400 ms blocks every 100 ms, absolute gate at −70 LUFS, relative gate at
// −10 LU) and its sample peak. A meter is a plain value owned by one caller
// from the first push to the result: one meter measures one file.

#include "analysis/biquad.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavro_core::loudness {

// The K-weighting state of one channel: the high-shelf pre-filter, then the
// RLB high-pass.
struct KState {
  engine::BiquadState shelf;
  engine::BiquadState highpass;
};

struct LoudnessMeter {
  engine::BiquadCoefficients shelf;       // stage 1, the same for every channel
  engine::BiquadCoefficients highpass;    // stage 2
  std::vector<KState> filters;            // one per channel
  std::vector<double> sub_block_powers;   // one per completed 100 ms sub-block
  std::uint16_t channels = 1;             // at least 1
  std::uint32_t sub_block_frames = 1;     // max(rate / 10, 1)
  double running_sum = 0;                 // weighted frame powers of the unfinished sub-block
  std::uint32_t frames_counted = 0;       // frames in the unfinished sub-block
  float peak = 0;                         // largest |sample| so far, linear
};

struct Loudness {
  std::optional<double> lufs;  // none under 400 ms of sound or when every block is gated out
  float peak = 0;
};

// An empty meter with the K-weighting designed for `rate`. A rate of 0 counts
// as 1 and 0 channels as 1. A filter stage whose corner lies at or above the
// Nyquist frequency (rates under about 3.4 kHz for the shelf) passes its
// input unchanged, since its design does not hold there.
LoudnessMeter k_filter(std::uint32_t rate, std::uint16_t channels);

// Feeds interleaved samples; a trailing part of a frame is dropped.
void push(LoudnessMeter& meter, std::span<const float> samples);

// The gated loudness of everything pushed so far, and the sample peak
// (reported also when there is no loudness). Does not change the meter.
Loudness integrated(const LoudnessMeter& meter);

// The level that brings a track of this loudness to −18 LUFS: −18 − lufs,
// computed in 64 bits and kept as a 32-bit value.
float level_gain_db(double lufs);

}  // namespace tavro_core::loudness
