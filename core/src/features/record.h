#pragma once
// A track's sound in 47 numbers: timbre (cepstral coefficients), brightness
// (spectral centroid and roll-off), loudness shape (frame levels), rhythm
// (tempo and beat strength) and harmony (a 12-bin pitch-class profile); the
// stored 188-byte form; the key estimate; and the distance radio and the
// learned equaliser compare records by.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tavro_core::features {

inline constexpr std::size_t FEATURE_COUNT = 47;
inline constexpr std::size_t BLOB_SIZE = FEATURE_COUNT * 4;
// Values 0 to 32 (cepstral, centroid, roll-off and level values) are scaled
// by the library's spread of each before they are compared.
inline constexpr std::size_t SCALED_COUNT = 33;

using Scales = std::array<float, SCALED_COUNT>;

// In the order of the stored blob. Standard deviations are population
// deviations. A record is valid only when all 47 values are finite.
struct Features {
  std::array<float, 13> mfcc_mean{};  // cepstral coefficients 1 to 13
  std::array<float, 13> mfcc_std{};
  float centroid_mean = 0;  // Hz
  float centroid_std = 0;
  float rolloff_mean = 0;  // 85 % roll-off, Hz
  float rolloff_std = 0;
  float level_mean = 0;   // dBFS
  float level_std = 0;    // dB
  float level_range = 0;  // 95th minus 10th percentile, dB
  float bpm = 0;          // 0 when there is no steady beat
  float beat = 0;         // beat strength, 0 … 1
  std::array<float, 12> chroma{};  // shares of C, C♯, … B; they sum to 1

  friend bool operator==(const Features&, const Features&) = default;
};

std::array<float, FEATURE_COUNT> to_values(const Features& f);
Features from_values(const std::array<float, FEATURE_COUNT>& values);

// The 47 values as little-endian IEEE-754 singles, no header.
std::array<std::uint8_t, BLOB_SIZE> encode_blob(const Features& f);
// None unless `bytes` holds exactly 188 bytes and every value is finite.
std::optional<Features> decode_blob(std::span<const std::uint8_t> bytes);

struct Key {
  std::uint8_t tonic = 0;  // pitch class, 0 = C
  bool major = true;
  friend bool operator==(const Key&, const Key&) = default;
};

// Krumhansl-Schmuckler with the Krumhansl-Kessler profiles over the chroma
// values; a flat profile gives C major.
Key estimate_key(const Features& f);

// Distance of two records, 0 for identical ones, smaller is more alike.
// Doubled and halved tempos count as the same tempo.
float similarity(const Scales& scales, const Features& a, const Features& b);

}  // namespace tavro_core::features
