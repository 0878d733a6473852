/*
 * Turns a stream of interleaved samples into one set of audio features. push() mixes to mono and
 * cuts overlapping frames; analyse_frame() adds each audible frame's spectral measures to running
 * sums and records its level, and notes a flux value for silent frames too. finish() then turns
 * the sums into means and deviations, and the flux series into a tempo. The spectra are not kept,
 * only the previous frame's log mel energies, so frames must arrive in stream order.
 */
#include "features/extract.h"

#include "base/numbers.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

namespace tavro_core::features {
namespace {

constexpr std::size_t kBins = FRAME_SIZE / 2 + 1;
// Measured against an RMS of 1.0, so −60 dB is an RMS of 0.001.
constexpr float kSilentBelowDb = -60.0f;
constexpr std::size_t kRolloffBlock = 16;

// A sum in four independent partial sums, so that the adds need not wait
// for one another.
template <typename Term>
double lane_sum(std::size_t from, std::size_t to, Term term) {
  double lanes[4] = {0.0, 0.0, 0.0, 0.0};
  // End of the part that divides by four: for 0 to 10 it is 8, and terms 8 and 9 are added singly
  // afterwards.
  const std::size_t whole = from + (to - from) / 4 * 4;
  std::size_t i = from;
  for (; i < whole; i += 4) {
    lanes[0] += term(i);
    lanes[1] += term(i + 1);
    lanes[2] += term(i + 2);
    lanes[3] += term(i + 3);
  }
  double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; i < to; ++i) sum += term(i);
  return sum;
}

// Mean and population deviation of a 64-bit sum and sum of squares.
std::pair<float, float> mean_and_deviation(double sum, double squares, std::size_t n) {
  const double mean = sum / static_cast<double>(n);
  // Rounding can push the difference slightly below 0 for near-constant values, and its square
  // root would be NaN.
  const double deviation = std::sqrt(std::max(squares / static_cast<double>(n) - mean * mean, 0.0));
  return {static_cast<float>(mean), static_cast<float>(deviation)};
}

}  // namespace

// The two conversions are inverses; 1000 Hz lies at about 1000 mel.
float hz_to_mel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float mel_to_hz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

// bin_hz_ is computed from rate_, so rate_ must stay declared before it in the class. Rate and
// channel count are raised to at least 1 because both are used as divisors.
FeatureExtractor::FeatureExtractor(std::uint32_t rate, std::uint16_t channels)
    : rate_(std::max(static_cast<float>(rate), 1.0f)),
      channels_(std::max<std::size_t>(channels, 1)),
      bin_hz_(rate_ / static_cast<float>(FRAME_SIZE)),
      fft_(FRAME_SIZE),
      chroma_map_(kBins, -1),
      bin_frequencies_(kBins) {
  constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
  for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
    // A Hann window: 0 at both ends and close to 1 in the middle, which softens the cut edges of a
    // frame.
    window_[i] = 0.5f - 0.5f * std::cos(two_pi * static_cast<float>(i) / static_cast<float>(FRAME_SIZE - 1));
  }
  for (std::size_t k = 0; k < kBins; ++k) bin_frequencies_[k] = static_cast<double>(k) * bin_hz_;

  // 42 edges evenly spaced in mel from 40 Hz to min(Nyquist, 11 kHz).
  const float nyquist = rate_ / 2.0f;
  const float low = hz_to_mel(40.0f);
  const float high = hz_to_mel(std::min(nyquist, 11000.0f));
  std::array<float, MEL_BANDS + 2> edges{};
  for (std::size_t j = 0; j < edges.size(); ++j) {
    edges[j] = mel_to_hz(low + static_cast<float>(j) * (high - low) / static_cast<float>(MEL_BANDS + 1));
  }
  // Each band is a triangle rising from its lower edge to 1 at the centre and falling to 0 at the
  // upper edge. Neighbours overlap, so one bin can feed two bands. Only positive weights are
  // stored, and a band narrower than the bin spacing may end up with none.
  for (std::size_t b = 0; b < MEL_BANDS; ++b) {
    const float lower = edges[b];
    const float centre = edges[b + 1];
    const float upper = edges[b + 2];
    for (std::size_t k = 0; k < kBins; ++k) {
      const float f = static_cast<float>(k) * bin_hz_;
      float weight = 0.0f;
      if (lower < f && f <= centre) {
        weight = (f - lower) / (centre - lower);
      } else if (centre < f && f < upper) {
        weight = (upper - f) / (upper - centre);
      }
      if (weight > 0.0f) mel_[b].push_back({static_cast<std::uint32_t>(k), weight});
    }
  }

  const float chroma_top = std::min(nyquist, 5000.0f);
  for (std::size_t k = 0; k < kBins; ++k) {
    const float f = static_cast<float>(k) * bin_hz_;
    // Bins outside the range keep −1, which chroma_class() reports as no class.
    if (f < 55.0f || f > chroma_top) continue;
    // Semitone number with 440 Hz at 69: 440 Hz gives 69 and 55 Hz gives 33, and both reduce to
    // class 9.
    const long note = std::lround(12.0f * std::log2(f / 440.0f) + 69.0f);
    chroma_map_[k] = static_cast<std::int8_t>(((note % 12) + 12) % 12);
    chroma_bins_.emplace_back(static_cast<std::uint32_t>(k), static_cast<std::uint8_t>(chroma_map_[k]));
  }

  for (std::size_t n = 1; n <= 13; ++n) {
    for (std::size_t b = 0; b < MEL_BANDS; ++b) {
      // Row n − 1 holds coefficient n. Coefficient 0, the plain sum over the bands, is left out,
      // so the rows respond to spectral shape and not to overall level.
      dct_[n - 1][b] = std::cos(std::numbers::pi * static_cast<double>(n) * (static_cast<double>(b) + 0.5) /
                                static_cast<double>(MEL_BANDS));
    }
  }
}

std::optional<int> FeatureExtractor::chroma_class(std::size_t bin) const {
  if (bin >= chroma_map_.size() || chroma_map_[bin] < 0) return std::nullopt;
  return chroma_map_[bin];
}

void FeatureExtractor::push(std::span<const float> samples) {
  // Samples at the end that do not fill a whole frame are dropped, so callers must split blocks on
  // frame boundaries.
  const std::size_t frames = samples.size() / channels_;
  const float divisor = static_cast<float>(channels_);
  const float* in = samples.data();
  std::size_t done = 0;
  while (done < frames) {
    // Takes what fits, so the analysis frames come out the same however the caller splits the
    // stream.
    const std::size_t take = std::min(FRAME_SIZE - pending_count_, frames - done);
    float* out = pending_.data() + pending_count_;
    if (channels_ == 1) {
      std::copy(in, in + take, out);
    } else {
      for (std::size_t f = 0; f < take; ++f) {
        const float* frame = in + f * channels_;
        float sum = frame[0];
        for (std::size_t c = 1; c < channels_; ++c) sum += frame[c];
        out[f] = sum / divisor;
      }
    }
    in += take * channels_;
    done += take;
    pending_count_ += take;
    if (pending_count_ == FRAME_SIZE) {
      analyse_frame();
      // The last FRAME_SIZE − HOP_SIZE samples move to the front and become the start of the next
      // frame.
      std::copy(pending_.begin() + HOP_SIZE, pending_.end(), pending_.begin());
      pending_count_ -= HOP_SIZE;
    }
  }
}

void FeatureExtractor::analyse_frame() {
  const float* x = pending_.data();
  const double energy = lane_sum(0, FRAME_SIZE, [x](std::size_t i) { return static_cast<double>(x[i]) * x[i]; });
  // The added 1e-10 makes digital silence −200 dB instead of minus infinity.
  const float level =
      static_cast<float>(20.0 * std::log10(std::sqrt(energy / static_cast<double>(FRAME_SIZE)) + 1e-10));
  // A silent frame still adds a flux value, because estimate_tempo() reads the index as time. It
  // is not counted in frames_, and the next audible frame starts with flux 0 instead of a jump out
  // of silence.
  if (level < kSilentBelowDb) {
    flux_.push_back(0.0f);
    has_previous_ = false;
    return;
  }

  const std::span<float> in = fft_.input();
  // The windowed copy goes to the FFT input; pending_ must stay unwindowed because its overlap is
  // used again.
  for (std::size_t i = 0; i < FRAME_SIZE; ++i) in[i] = x[i] * window_[i];
  fft_.run();
  const auto bins = fft_.output();
  for (std::size_t k = 0; k < kBins; ++k) power_[k] = bins[k].real() * bins[k].real() + bins[k].imag() * bins[k].imag();

  std::array<float, MEL_BANDS> energies{};
  float max_energy = 0.0f;
  for (std::size_t b = 0; b < MEL_BANDS; ++b) {
    float e = 0.0f;
    for (const MelWeight& w : mel_[b]) e += w.weight * power_[w.bin];
    energies[b] = e;
    if (e > max_energy) max_energy = e;  // false for NaN
  }
  std::array<float, MEL_BANDS> log_mel{};
  // The floor of 1e-4 of the loudest band stops nearly empty bands from swinging the logarithm;
  // 1e-10 keeps it finite when all bands are 0.
  for (std::size_t b = 0; b < MEL_BANDS; ++b) log_mel[b] = std::log(energies[b] + 1e-4f * max_energy + 1e-10f);

  const double dct_scale = std::sqrt(2.0 / static_cast<double>(MEL_BANDS));
  for (std::size_t n = 0; n < 13; ++n) {
    double sum = 0.0;
    for (std::size_t b = 0; b < MEL_BANDS; ++b) sum += static_cast<double>(log_mel[b]) * dct_[n][b];
    const double c = dct_scale * sum;
    mfcc_sum_[n] += c;
    mfcc_squares_[n] += c * c;
  }

  float flux = 0.0f;
  if (has_previous_) {
    // Only rises count, so onsets show and decays do not. With 40 bands, one band up by 0.4 and
    // another down by 0.4 give 0.01.
    for (std::size_t b = 0; b < MEL_BANDS; ++b) flux += std::max(log_mel[b] - previous_log_mel_[b], 0.0f);
    flux /= static_cast<float>(MEL_BANDS);
  }
  flux_.push_back(flux);
  previous_log_mel_ = log_mel;
  has_previous_ = true;

  const double total = lane_sum(0, kBins, [this](std::size_t k) { return static_cast<double>(power_[k]); });
  // Without any power there is no centroid to divide out. The frame still counts in frames_, so it
  // enters both averages as 0.
  if (total > 0.0) {
    const double weighted = lane_sum(0, kBins, [this](std::size_t k) { return bin_frequencies_[k] * power_[k]; });
    const double centroid = weighted / total;
    // The first bin where the running sum reaches 85 %: whole blocks first,
    // then bin by bin inside the block where it is reached.
    const double threshold = 0.85 * total;
    double running = 0.0;
    std::size_t rolloff_bin = kBins - 1;
    for (std::size_t block = 0; block < kBins; block += kRolloffBlock) {
      const std::size_t end = std::min(block + kRolloffBlock, kBins);
      const double sum = lane_sum(block, end, [this](std::size_t k) { return static_cast<double>(power_[k]); });
      // The last block is always searched, even if rounding keeps the running sum under the
      // threshold.
      if (running + sum < threshold && end < kBins) {
        running += sum;
        continue;
      }
      // Stands if adding bin by bin rounds to just under the threshold that the block sum had
      // reached.
      rolloff_bin = end - 1;
      for (std::size_t k = block; k < end; ++k) {
        running += power_[k];
        if (running >= threshold) {
          rolloff_bin = k;
          break;
        }
      }
      break;
    }
    const double rolloff = bin_frequencies_[rolloff_bin];
    centroid_sum_ += centroid;
    centroid_squares_ += centroid * centroid;
    rolloff_sum_ += rolloff;
    rolloff_squares_ += rolloff * rolloff;
  }

  // The root turns power into magnitude, so single strong peaks dominate less.
  for (const auto& [bin, pitch_class] : chroma_bins_) chroma_sum_[pitch_class] += std::sqrt(power_[bin]);

  // Grows together with frames_, so finish() can use n as the size of levels_.
  levels_.push_back(level);
  ++frames_;
}

// Callable only on an rvalue: it sorts levels_ in place and ends the extractor's use.
std::optional<Features> FeatureExtractor::finish() && {
  const std::size_t n = frames_;
  // Only audible frames count, so a long but mostly silent input can still yield nothing.
  if (n < MIN_FRAMES) return std::nullopt;
  Features f;
  for (std::size_t i = 0; i < 13; ++i) {
    std::tie(f.mfcc_mean[i], f.mfcc_std[i]) = mean_and_deviation(mfcc_sum_[i], mfcc_squares_[i], n);
  }
  std::tie(f.centroid_mean, f.centroid_std) = mean_and_deviation(centroid_sum_, centroid_squares_, n);
  std::tie(f.rolloff_mean, f.rolloff_std) = mean_and_deviation(rolloff_sum_, rolloff_squares_, n);

  double level_sum = 0.0;
  for (const float level : levels_) level_sum += level;
  const double level_mean = level_sum / static_cast<double>(n);
  double spread = 0.0;
  for (const float level : levels_) spread += (level - level_mean) * (level - level_mean);
  f.level_mean = static_cast<float>(level_mean);
  f.level_std = static_cast<float>(std::sqrt(spread / static_cast<double>(n)));
  // Plain < is not a valid ordering for std::sort once a NaN is present, and non-finite results
  // are only rejected further down.
  std::sort(levels_.begin(), levels_.end(), [](float a, float b) { return base::total_less(a, b); });
  const float last = static_cast<float>(n - 1);
  // Spread between the 95 % and 10 % positions, which ignores extremes. For 100 levels these are
  // indices 94 and 9.
  f.level_range = levels_[static_cast<std::size_t>(0.95f * last)] - levels_[static_cast<std::size_t>(0.1f * last)];

  double chroma_total = 0.0;
  for (const double c : chroma_sum_) chroma_total += c;
  for (std::size_t i = 0; i < 12; ++i) {
    // With no energy in the chroma range all classes get an equal share, and the sum stays 1.
    f.chroma[i] = chroma_total > 0.0 ? static_cast<float>(chroma_sum_[i] / chroma_total) : 1.0f / 12.0f;
  }

  const Tempo tempo = estimate_tempo(flux_, rate_);
  f.bpm = tempo.bpm;
  f.beat = tempo.beat;

  for (const float v : to_values(f)) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return f;
}

Tempo estimate_tempo(std::span<const float> flux, float rate) {
  const std::size_t m = flux.size();
  if (m == 0) return {};
  // Flux values per minute, so tempo is this divided by the lag. At 6000 a minute, lag 50 means
  // 120 bpm and the search runs from lag 30 (200 bpm) to 100 (60 bpm).
  const double per_minute = static_cast<double>(rate) / static_cast<double>(HOP_SIZE) * 60.0;

  double mean = 0.0;
  for (const float v : flux) mean += v;
  mean /= static_cast<double>(m);
  std::vector<double> centred(m);
  double variance = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    centred[i] = flux[i] - mean;
    variance += centred[i] * centred[i];
  }
  variance /= static_cast<double>(m);
  // Nearly constant flux has no beat to find; leaving here also keeps the later division by
  // variance away from 0.
  if (std::sqrt(variance) < 0.01) return {};

  const std::size_t lag_min = std::max<std::size_t>(base::sat_cast<std::size_t>(std::floor(per_minute / 200.0)), 1);
  const std::size_t lag_max = base::sat_cast<std::size_t>(std::ceil(per_minute / 60.0));
  // Guarantees at least one product at lag_max + 1, which the peak fit may ask for.
  if (m <= lag_max + 1) return {};

  const auto autocorrelation = [&](std::size_t t) {
    if (t >= m) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i + t < m; ++i) sum += centred[i] * centred[i + t];
    // Averaged over the pairs that exist, so long lags are not marked down for having fewer.
    return sum / static_cast<double>(m - t);
  };

  std::size_t best = lag_min;
  // Never compared as it stands: the first lag is taken unconditionally, since its score may be
  // negative.
  double best_score = 0.0;
  for (std::size_t t = lag_min; t <= lag_max; ++t) {
    // Distance from 120 bpm in octaves. At 60 or 240 bpm the weight is about 0.61, which helps
    // choose between a tempo and its half or double.
    const double octaves = std::log2(per_minute / static_cast<double>(t) / 120.0);
    const double score = autocorrelation(t) * std::exp(-0.5 * octaves * octaves);
    // On equal scores the larger lag wins.
    if (t == lag_min || !base::total_less(score, best_score)) {
      best = t;
      best_score = score;
    }
  }

  const double y0 = autocorrelation(best - 1);
  const double y1 = autocorrelation(best);
  const double y2 = autocorrelation(best + 1);
  const double d = y0 - 2.0 * y1 + y2;
  // Vertex of the parabola through the three points. For 0.6, 1.0, 0.8 the shift is about 0.17, so
  // lag 50 becomes 50.17. The clamp is needed because `best` won on the weighted score and may not
  // be a peak of the raw values.
  const double shift = std::fabs(d) > 1e-12 ? std::clamp(0.5 * (y0 - y2) / d, -0.5, 0.5) : 0.0;
  return {.bpm = static_cast<float>(per_minute / (static_cast<double>(best) + shift)),
          .beat = static_cast<float>(std::clamp(y1 / variance, 0.0, 1.0))};
}

FeatureExtractor extractor_new(std::uint32_t rate, std::uint16_t channels) { return FeatureExtractor(rate, channels); }

void push(FeatureExtractor& extractor, std::span<const float> samples) { extractor.push(samples); }

// Uses the extractor up; the caller must hand it over with std::move.
std::optional<Features> finish(FeatureExtractor&& extractor) { return std::move(extractor).finish(); }

}  // namespace tavro_core::features
