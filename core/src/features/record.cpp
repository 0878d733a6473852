/*
 * Converts a track's features between the struct, a flat array and the stored bytes, and compares
 * them. to_values and from_values fix the one index order that the blob, the scales and similarity
 * rely on. estimate_key and the harmony part of similarity share one correlation, and each chooses
 * its own value for when it yields none.
 */
#include "features/record.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tavro_core::features {
namespace {

// Both profiles start at the tonic; estimate_key rotates them to the other eleven.
constexpr std::array<float, 12> kMajorProfile = {6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f,
                                                 2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};
constexpr std::array<float, 12> kMinorProfile = {6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f,
                                                 2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f};

bool varies(const std::array<float, 12>& v) {
  return std::any_of(v.begin(), v.end(), [&](float x) { return x != v[0]; });
}

// Pearson correlation in single precision; none when either side does not
// vary. Equal values are tested as such: their float mean need not equal
// them, which would leave a centred sum of rounding noise.
std::optional<float> correlation(const std::array<float, 12>& a, const std::array<float, 12>& b) {
  if (!varies(a) || !varies(b)) return std::nullopt;
  float mean_a = 0, mean_b = 0;
  for (std::size_t i = 0; i < 12; ++i) {
    mean_a += a[i];
    mean_b += b[i];
  }
  mean_a /= 12.0f;
  mean_b /= 12.0f;
  float ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < 12; ++i) {
    const float da = a[i] - mean_a;
    const float db = b[i] - mean_b;
    ab += da * db;
    aa += da * da;
    bb += db * db;
  }
  // Written as a negated comparison so that a NaN sum also gives none.
  if (!(aa > 0.0f) || !(bb > 0.0f)) return std::nullopt;
  return ab / std::sqrt(aa * bb);
}

// Sums over the indices from `from` up to but not including `to`, which must not exceed
// SCALED_COUNT because `scales` ends there.
float scaled_square_sum(const std::array<float, FEATURE_COUNT>& a, const std::array<float, FEATURE_COUNT>& b,
                        const Scales& scales, std::size_t from, std::size_t to) {
  float sum = 0;
  for (std::size_t i = from; i < to; ++i) {
    const float d = (a[i] - b[i]) / scales[i];
    sum += d * d;
  }
  return sum;
}

}  // namespace

// Index layout: cepstral means 0 to 12, their deviations 13 to 25, single values 26 to 34, chroma
// 35 to 46. from_values must mirror any change here, and blobs already stored would then decode
// into the wrong fields.
std::array<float, FEATURE_COUNT> to_values(const Features& f) {
  std::array<float, FEATURE_COUNT> v{};
  std::copy(f.mfcc_mean.begin(), f.mfcc_mean.end(), v.begin());
  std::copy(f.mfcc_std.begin(), f.mfcc_std.end(), v.begin() + 13);
  v[26] = f.centroid_mean;
  v[27] = f.centroid_std;
  v[28] = f.rolloff_mean;
  v[29] = f.rolloff_std;
  v[30] = f.level_mean;
  v[31] = f.level_std;
  v[32] = f.level_range;
  v[33] = f.bpm;
  v[34] = f.beat;
  std::copy(f.chroma.begin(), f.chroma.end(), v.begin() + 35);
  return v;
}

Features from_values(const std::array<float, FEATURE_COUNT>& v) {
  Features f;
  std::copy(v.begin(), v.begin() + 13, f.mfcc_mean.begin());
  std::copy(v.begin() + 13, v.begin() + 26, f.mfcc_std.begin());
  f.centroid_mean = v[26];
  f.centroid_std = v[27];
  f.rolloff_mean = v[28];
  f.rolloff_std = v[29];
  f.level_mean = v[30];
  f.level_std = v[31];
  f.level_range = v[32];
  f.bpm = v[33];
  f.beat = v[34];
  std::copy(v.begin() + 35, v.end(), f.chroma.begin());
  return f;
}

std::array<std::uint8_t, BLOB_SIZE> encode_blob(const Features& f) {
  std::array<std::uint8_t, BLOB_SIZE> bytes{};
  const auto values = to_values(f);
  for (std::size_t i = 0; i < FEATURE_COUNT; ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(values[i]);
    // Shifting the bits out gives the same bytes on any host: 1.0f is 0x3F800000 and is stored as
    // 00 00 80 3F.
    for (std::size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return bytes;
}

std::optional<Features> decode_blob(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != BLOB_SIZE) return std::nullopt;
  std::array<float, FEATURE_COUNT> values{};
  for (std::size_t i = 0; i < FEATURE_COUNT; ++i) {
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
    values[i] = std::bit_cast<float>(bits);
    if (!std::isfinite(values[i])) return std::nullopt;
  }
  return from_values(values);
}

Key estimate_key(const Features& f) {
  Key best;
  float best_score = std::numeric_limits<float>::lowest();
  for (std::uint8_t tonic = 0; tonic < 12; ++tonic) {
    for (const bool major : {true, false}) {
      const auto& profile = major ? kMajorProfile : kMinorProfile;
      std::array<float, 12> rotated{};
      // Moves the profile's tonic to its pitch class: for tonic 7, rotated[7] is profile[0] and
      // rotated[0] is profile[5]. Adding 12 first keeps the unsigned index from wrapping below
      // zero.
      for (std::size_t k = 0; k < 12; ++k) rotated[k] = profile[(k + 12 - tonic) % 12];
      const float score = correlation(f.chroma, rotated).value_or(0.0f);
      // Only a strictly better score replaces the best, so ties go to the lower tonic, and to
      // major before minor. Flat chroma scores 0 throughout and stays with the first key tried.
      if (score > best_score) {
        best_score = score;
        best = {tonic, major};
      }
    }
  }
  return best;
}

// Adds five partial costs and takes the root. Timbre, brightness and loudness are averages of
// scaled squared differences, the last two at half weight, so a group does not weigh more for
// having more values.
float similarity(const Scales& scales, const Features& fa, const Features& fb) {
  const auto a = to_values(fa);
  const auto b = to_values(fb);
  const float timbre = scaled_square_sum(a, b, scales, 0, 26) / 26.0f;
  const float brightness = 0.5f * scaled_square_sum(a, b, scales, 26, 30) / 4.0f;
  const float loudness = 0.5f * scaled_square_sum(a, b, scales, 30, 33) / 3.0f;

  // Fixed cost when either track has no steady beat, since the ratio below needs two positive
  // tempos.
  float rhythm = 0.15f;
  if (fa.bpm > 0.0f && fb.bpm > 0.0f) {
    const float x = std::log2(fa.bpm / fb.bpm);
    // Distance in octaves to the nearest of half, equal and double tempo: 60 against 120 gives x =
    // -1 and a distance of 0.
    const float tempo = std::min({std::fabs(x + 1.0f), std::fabs(x), std::fabs(x - 1.0f)});
    const float beat = (fa.beat - fb.beat) / 0.2f;
    // The caps stop rhythm from outweighing the rest: tempo stops counting at 0.3 octaves and beat
    // at a difference of 0.4, so the most is 0.15 * 13 = 1.95.
    rhythm = 0.15f * (std::min((tempo / 0.1f) * (tempo / 0.1f), 9.0f) + std::min(beat * beat, 4.0f));
  }

  const auto r = correlation(fa.chroma, fb.chroma);
  // Runs from 0 for matching chroma to 0.4 for opposite chroma; without a correlation it costs the
  // same as r = 0.
  const float harmony = r ? 0.2f * (1.0f - *r) : 0.2f;

  const float sum = timbre + brightness + loudness + rhythm + harmony;
  if (std::isnan(sum)) return 0.0f;
  return std::sqrt(std::max(sum, 0.0f)) / 1.6f;
}

}  // namespace tavro_core::features
