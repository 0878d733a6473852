/*
 * Measures the loudness and sample peak of interleaved float audio by the gated method of BS.1770.
 * k_filter prepares a meter for one rate and channel count, and push runs samples through its two
 * filters and gathers their power into sub-blocks of about 100 ms. Filter state and the unfinished
 * sub-block stay in the meter, so a stream may be pushed in pieces, each holding whole frames.
 * integrated only reads the meter and turns the finished sub-blocks into one figure.
 */
#include "analysis/loudness.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavro_core::loudness {
namespace {

// Analogue prototypes of the two stages; by the bilinear transform they give
// the BS.1770 coefficient tables at 48 kHz and the same response elsewhere.
constexpr double kShelfF0 = 1681.974450955533;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfVh = 1.5848647011308556;
constexpr double kShelfVb = 1.2587209302325617;
constexpr double kHighpassF0 = 38.13547087602444;
constexpr double kHighpassQ = 0.5003270373238773;

constexpr double kAbsoluteGateLufs = -70.0;
constexpr double kRelativeGateLu = -10.0;
constexpr double kSurroundWeight = 1.41;

// A mean power of 1.0 gives -0.691 and 0.1 gives -10.691. Zero gives minus infinity, so integrated
// tests the power first.
double block_lufs(double power) { return -0.691 + 10.0 * std::log10(power); }

// The stage is left as a pass-through where tan(π·f0 / rate) no longer
// describes it (f0 at or above the Nyquist frequency).
bool designable(double f0, double rate) { return f0 < rate / 2.0; }

// Low frequencies pass at gain 1 and the highest at kShelfVh, about +4 dB. At a rate of 3000 the
// Nyquist frequency of 1500 lies below kShelfF0, so the default pass-through is returned.
engine::BiquadCoefficients shelf(double rate) {
  engine::BiquadCoefficients s;
  if (!designable(kShelfF0, rate)) return s;
  const double k = std::tan(std::numbers::pi * kShelfF0 / rate);
  const double a0 = 1.0 + k / kShelfQ + k * k;
  s.b0 = (kShelfVh + kShelfVb * k / kShelfQ + k * k) / a0;
  s.b1 = 2.0 * (k * k - kShelfVh) / a0;
  s.b2 = (kShelfVh - kShelfVb * k / kShelfQ + k * k) / a0;
  s.a1 = 2.0 * (k * k - 1.0) / a0;
  s.a2 = (1.0 - k / kShelfQ + k * k) / a0;
  return s;
}

engine::BiquadCoefficients highpass(double rate) {
  engine::BiquadCoefficients s;
  if (!designable(kHighpassF0, rate)) return s;
  const double k = std::tan(std::numbers::pi * kHighpassF0 / rate);
  const double a0 = 1.0 + k / kHighpassQ + k * k;
  // These three sum to zero, so a constant offset in the signal is removed. They stay undivided by
  // a0, as in the BS.1770 table.
  s.b0 = 1.0;
  s.b1 = -2.0;
  s.b2 = 1.0;
  s.a1 = 2.0 * (k * k - 1.0) / a0;
  s.a2 = (1.0 - k / kHighpassQ + k * k) / a0;
  return s;
}

// Needs at least one value, as the sum is divided by the count; integrated returns early when no
// block is left.
double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

LoudnessMeter k_filter(std::uint32_t rate, std::uint16_t channels) {
  if (rate == 0) rate = 1;
  if (channels == 0) channels = 1;
  LoudnessMeter meter;
  meter.channels = channels;
  // 44100 gives 4410 frames. The floor of 1 matters for rates under 10, where a length of zero
  // would never match the frame count in end_frame.
  meter.sub_block_frames = std::max<std::uint32_t>(rate / 10, 1);
  meter.shelf = shelf(rate);
  meter.highpass = highpass(rate);
  meter.filters.assign(channels, KState{});
  return meter;
}

namespace {

void end_frame(LoudnessMeter& meter, double power) {
  meter.running_sum += power;
  // A sub-block counts only once full; a shorter tail stays in running_sum, where integrated
  // doesn't see it.
  if (++meter.frames_counted == meter.sub_block_frames) {
    meter.sub_block_powers.push_back(meter.running_sum / static_cast<double>(meter.frames_counted));
    meter.running_sum = 0.0;
    meter.frames_counted = 0;
  }
}

void update_peak(LoudnessMeter& meter, float x) {
  if (std::fabs(x) > meter.peak) meter.peak = std::fabs(x);  // false for NaN
}

// Both channels of a stereo frame in one pair of lanes: the same operations
// in the same order as one channel at a time, so the same numbers, in half
// the instructions.
using Pair = double __attribute__((vector_size(16)));

using PairState = engine::BiquadStateOf<Pair>;

PairState load_pair(const engine::BiquadState& left, const engine::BiquadState& right) {
  PairState p;
  p.x1 = Pair{left.x1, right.x1};
  p.x2 = Pair{left.x2, right.x2};
  p.y1 = Pair{left.y1, right.y1};
  p.y2 = Pair{left.y2, right.y2};
  return p;
}

void store_pair(const PairState& p, engine::BiquadState& left, engine::BiquadState& right) {
  left = {p.x1[0], p.x2[0], p.y1[0], p.y2[0]};
  right = {p.x1[1], p.x2[1], p.y1[1], p.y2[1]};
}

void push_stereo(LoudnessMeter& meter, std::span<const float> samples) {
  // The state is worked on in local lanes and written back after the loop, so the next push
  // carries on from the same filter history.
  PairState shelf = load_pair(meter.filters[0].shelf, meter.filters[1].shelf);
  PairState highpass = load_pair(meter.filters[0].highpass, meter.filters[1].highpass);
  const std::size_t frames = samples.size() / 2;
  for (std::size_t f = 0; f < frames; ++f) {
    const float left = samples[2 * f];
    const float right = samples[2 * f + 1];
    update_peak(meter, left);
    update_peak(meter, right);
    const Pair y = engine::run_biquad(meter.highpass, highpass, engine::run_biquad(meter.shelf, shelf, Pair{left, right}));
    const Pair squares = y * y;
    end_frame(meter, (0.0 + squares[0]) + squares[1]);
  }
  store_pair(shelf, meter.filters[0].shelf, meter.filters[1].shelf);
  store_pair(highpass, meter.filters[0].highpass, meter.filters[1].highpass);
}

}  // namespace

void push(LoudnessMeter& meter, std::span<const float> samples) {
  const std::size_t channels = meter.channels;
  if (channels == 2) return push_stereo(meter, samples);
  const std::size_t frames = samples.size() / channels;
  // The low-frequency channel is left out and the surround pair weighted
  // only in layouts of five channels or more.
  const bool surround = channels >= 5;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * channels;
    double power = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
      const float x = frame[c];
      update_peak(meter, x);
      KState& k = meter.filters[c];
      const double y = engine::run_biquad(meter.highpass, k.highpass,
                                          engine::run_biquad(meter.shelf, k.shelf, static_cast<double>(x)));
      if (!surround) {
        // With fewer than five channels each one counts in full, index 3 included.
        power += y * y;
      } else if (c == 4 || c == 5) {
        power += kSurroundWeight * y * y;
      } else if (c != 3) {
        power += y * y;
      }
    }
    // Called once a frame, after all channels are summed, so sub-blocks are counted in frames and
    // not in samples.
    end_frame(meter, power);
  }
}

Loudness integrated(const LoudnessMeter& meter) {
  Loudness result{.lufs = std::nullopt, .peak = meter.peak};
  const std::vector<double>& s = meter.sub_block_powers;
  // One block needs four sub-blocks, so audio shorter than about 400 ms reports a peak but no
  // loudness.
  if (s.size() < 4) return result;

  // 400 ms blocks, one every 100 ms, through the absolute gate.
  std::vector<double> blocks;
  blocks.reserve(s.size() - 3);
  for (std::size_t j = 0; j + 3 < s.size(); ++j) {
    const double z = (s[j] + s[j + 1] + s[j + 2] + s[j + 3]) * 0.25;
    // The test for zero comes first to keep log10 off it, and also drops NaN.
    if (z > 0.0 && block_lufs(z) > kAbsoluteGateLufs) blocks.push_back(z);
  }
  if (blocks.empty()) return result;

  // The mean is taken over powers, not over LUFS values. Blocks of power 1.0 and 0.01 average
  // 0.505, or -3.658 LUFS, so the threshold is -13.658; the second block, at -20.691, falls out
  // and the result is -0.691.
  const double threshold = block_lufs(mean(blocks)) + kRelativeGateLu;
  std::size_t kept = 0;
  for (const double z : blocks) {
    // Compacts in place: kept never runs ahead of the block being read, so no unread value is
    // overwritten.
    if (block_lufs(z) > threshold) blocks[kept++] = z;
  }
  blocks.resize(kept);
  // Infinite power makes the threshold infinite too, so no block passes and lufs stays empty.
  if (blocks.empty()) return result;
  result.lufs = block_lufs(mean(blocks));
  return result;
}

// The gain that brings a track to -18 LUFS: one at -10 gets -8 dB, one at -23 gets +5 dB. The peak
// isn't considered here.
float level_gain_db(double lufs) { return static_cast<float>(-18.0 - lufs); }

}  // namespace tavro_core::loudness
