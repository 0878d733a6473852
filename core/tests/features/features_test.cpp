/*
 * Checks the path from samples to a comparable record. A FeatureExtractor takes interleaved
 * samples through push and gives a Features record on finish, or none when too few audible frames
 * were seen; estimate_tempo and estimate_key are also tested alone on made-up input. similarity
 * compares two records after dividing differences by Scales, and the blob functions turn a record
 * into bytes and back. Inputs are synthetic and repeatable, so expected values can be worked out
 * by hand.
 */
#include "features/record.h"

#include "features/extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

namespace tavro_core::features {
namespace {

// Deterministic noise in [−1, 1].
struct Noise {
  std::uint32_t state = 12345;
  float next() {
    state = state * 1664525u + 1013904223u;
    // Dropping 8 bits leaves 24, which a float holds exactly; dividing by 2^23 gives 0 up to just
    // under 2, and taking 1 off centres it on 0.
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
};

std::vector<float> sine(double freq, std::uint32_t rate, std::size_t frames, double amplitude = 0.5) {
  std::vector<float> out(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    out[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * n / rate));
  }
  return out;
}

// Runs the whole life of an extractor: create, push once, finish. finish takes it as an rvalue, so
// it is spent afterwards.
std::optional<Features> extract(std::uint32_t rate, std::uint16_t channels, const std::vector<float>& samples) {
  FeatureExtractor e = extractor_new(rate, channels);
  push(e, samples);
  return finish(std::move(e));
}

// A record whose chroma varies, so that harmony compares.
Features sample_record() {
  Features f;
  for (std::size_t i = 0; i < 13; ++i) {
    f.mfcc_mean[i] = static_cast<float>(i) - 6.0f;
    f.mfcc_std[i] = 1.0f + 0.1f * static_cast<float>(i);
  }
  f.centroid_mean = 1800;
  f.centroid_std = 400;
  f.rolloff_mean = 4200;
  f.rolloff_std = 900;
  f.level_mean = -21;
  f.level_std = 4;
  f.level_range = 11;
  f.bpm = 120;
  f.beat = 0.5f;
  f.chroma = {0.2f, 0.02f, 0.1f, 0.03f, 0.12f, 0.08f, 0.02f, 0.18f, 0.03f, 0.1f, 0.02f, 0.1f};
  return f;
}

Scales unit_scales() {
  Scales s;
  s.fill(1.0f);
  return s;
}

TEST(FeatureExtractor, MelEdgesAndChromaMap) {
  EXPECT_NEAR(hz_to_mel(40.0f), 62.626896f, 1e-4f);
  EXPECT_NEAR(mel_to_hz(hz_to_mel(1234.5f)), 1234.5f, 0.01f);

  // At 28160 Hz bin 4 lies on 55 Hz exactly; at 40000 Hz bin 256 on 5000 Hz.
  const FeatureExtractor low(28160, 1);
  // Bins are rate/2048 apart, here 13.75 Hz: bin 4 is 55 Hz, an A (class 9), and bin 3 at 41.25 Hz
  // falls below the mapped range.
  EXPECT_EQ(low.chroma_class(4), 9);
  EXPECT_EQ(low.chroma_class(3), std::nullopt);
  const FeatureExtractor at40k(40000, 1);
  // Bin 256 is 256 · 19.53125 = 5000 Hz and still counts; the formula rounds it to note 111, so
  // class 3. The next bin is past the limit.
  EXPECT_EQ(at40k.chroma_class(256), std::optional<int>(((std::lround(12 * std::log2(5000.0 / 440) + 69)) % 12)));
  EXPECT_EQ(at40k.chroma_class(257), std::nullopt);
  const FeatureExtractor cd(44100, 2);
  EXPECT_EQ(cd.chroma_class(static_cast<std::size_t>(std::round(440.0 / (44100.0 / 2048)))), 9);  // A
  for (std::size_t k = 0; k <= 1024; ++k) {
    if (k * 44100.0 / 2048 > 5000.0) {
      ASSERT_EQ(cd.chroma_class(k), std::nullopt) << k;
    }
  }
}

TEST(FeatureExtractor, SteadySineIsItsPitchClassWithoutDynamics) {
  const auto f = extract(44100, 1, sine(440, 44100, 30 * 44100));
  ASSERT_TRUE(f.has_value());
  const auto loudest = std::max_element(f->chroma.begin(), f->chroma.end()) - f->chroma.begin();
  EXPECT_EQ(loudest, 9);
  float sum = 0;
  for (const float c : f->chroma) sum += c;
  EXPECT_NEAR(sum, 1.0f, 1e-5f);
  EXPECT_NEAR(f->level_range, 0.0f, 0.05f);  // frames are not whole periods
  // The RMS of a sine is amplitude / √2, here 0.354 or −9.03 dB.
  EXPECT_NEAR(f->level_mean, 20 * std::log10(0.5 / std::sqrt(2.0)), 0.1);
  EXPECT_NEAR(f->centroid_mean, 440.0f, 30.0f);
  EXPECT_EQ(f->bpm, 0.0f);  // no flux, no beat
  EXPECT_EQ(f->beat, 0.0f);
}

TEST(FeatureExtractor, TwoHundredFramesMakeARecord) {
  // Frame n is analysed once 2048 + 512·n samples are in.
  Noise noise;
  std::vector<float> samples(2048 + 199 * 512);
  for (float& x : samples) x = 0.3f * noise.next();
  // 2048 + 199·512 = 103936 samples complete frames 0 to 199. One sample fewer leaves 199 frames
  // and no record.
  EXPECT_FALSE(extract(44100, 1, std::vector<float>(samples.begin(), samples.end() - 1)).has_value());
  EXPECT_TRUE(extract(44100, 1, samples).has_value());

  EXPECT_FALSE(extract(44100, 2, std::vector<float>(2 * 30 * 44100, 0.0f)).has_value());  // silence
}

TEST(FeatureExtractor, SilentFramesAreNotCounted) {
  Noise noise;
  std::vector<float> samples(2048 + 250 * 512, 0.0f);
  // 251 windows fit in all, but the noise ends at sample 78848, so 151 windows hold only noise and
  // three more a part of it. Counting the silent rest would pass 200 and yield a record.
  for (std::size_t i = 0; i < 2048 + 150 * 512; ++i) samples[i] = 0.3f * noise.next();
  FeatureExtractor e(44100, 1);
  e.push(samples);
  EXPECT_LT(e.frames_analysed(), 200u);
  EXPECT_GT(e.frames_analysed(), 140u);
  EXPECT_FALSE(std::move(e).finish().has_value());
}

TEST(FeatureExtractor, TrailingPartOfAFrameIsDropped) {
  Noise noise;
  std::vector<float> stereo(2 * 150000);
  for (float& x : stereo) x = 0.4f * noise.next();
  FeatureExtractor clean(48000, 2);
  FeatureExtractor ragged(48000, 2);
  clean.push(stereo);
  // Chunks of 1000 frames, each followed by one stray sample.
  for (std::size_t at = 0; at < stereo.size(); at += 2000) {
    std::vector<float> chunk(stereo.begin() + at, stereo.begin() + at + 2000);
    // The stray sample is loud and, if carried over, would also swap left and right in the next
    // chunk. Equal records at the end show that each push drops it.
    chunk.push_back(100.0f);
    ragged.push(chunk);
  }
  EXPECT_EQ(std::move(clean).finish(), std::move(ragged).finish());
}

TEST(FeatureExtractor, ClickTrackTempo) {
  for (const double bpm : {100.0, 128.0}) {
    SCOPED_TRACE(bpm);
    constexpr std::uint32_t rate = 44100;
    Noise noise;
    std::vector<float> samples(40 * rate);
    const double period = 60.0 / bpm * rate;
    for (std::size_t n = 0; n < samples.size(); ++n) {
      const double since = std::fmod(static_cast<double>(n), period);
      // Each click fades by a factor e every 882 samples (20 ms); the 0.01 added below leaves
      // quiet noise in the gaps instead of pure silence.
      const float envelope = static_cast<float>(std::exp(-since / (0.02 * rate)));
      samples[n] = (0.8f * envelope + 0.01f) * noise.next();
    }
    const auto f = extract(rate, 1, samples);
    ASSERT_TRUE(f.has_value());
    EXPECT_NEAR(f->bpm, bpm, 1.5);
    EXPECT_GT(f->beat, 0.3f);
  }
}

TEST(EstimateTempo, RangesAndEdges) {
  // At 44.1 kHz: F ≈ 5168 frames a minute, lags 25 to 87.
  const float rate = 44100;
  std::vector<float> fast(3000, 0.0f);
  for (std::size_t i = 0; i < fast.size(); i += 12) fast[i] = 1.0f;  // far faster than 200 bpm
  const Tempo t = estimate_tempo(fast, rate);
  // A pulse every 12 frames is about 431 bpm, so the answer has to come from a longer lag in
  // range. The bounds reach half a lag past 25 and 87: about 59 to 211 bpm.
  EXPECT_GE(t.bpm, 5168.0f / 87.5f);
  EXPECT_LE(t.bpm, 5168.0f / 24.5f);

  std::vector<float> beats(3000, 0.0f);
  for (std::size_t i = 0; i < beats.size(); i += 43) beats[i] = 1.0f;  // 120.2 bpm
  EXPECT_NEAR(estimate_tempo(beats, rate).bpm, 5167.97f / 43.0f, 0.5f);
  EXPECT_GT(estimate_tempo(beats, rate).beat, 0.9f);

  EXPECT_EQ(estimate_tempo(std::vector<float>(3000, 0.5f), rate).bpm, 0.0f);  // flat: no beat
  EXPECT_EQ(estimate_tempo(std::vector<float>(beats.begin(), beats.begin() + 88), rate).bpm, 0.0f);  // too short
  EXPECT_EQ(estimate_tempo({}, rate).bpm, 0.0f);
}

TEST(EstimateKey, ProfilesAndFlatChroma) {
  const std::array<float, 12> major = {6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f,
                                       2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};
  const std::array<float, 12> minor = {6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f,
                                       2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f};
  const auto rotate = [](const std::array<float, 12>& profile, int tonic) {
    Features f;
    // Adding 12 keeps the index from going negative: for tonic 11, k = 0 reads profile[1]. k =
    // tonic reads profile[0], the root.
    for (int k = 0; k < 12; ++k) f.chroma[static_cast<std::size_t>(k)] = profile[static_cast<std::size_t>((k - tonic + 12) % 12)];
    return f;
  };
  struct Case {
    const char* name;
    Features features;
    Key want;
  };
  Features flat;
  flat.chroma.fill(1.0f / 12);
  Features triad;  // A C E
  triad.chroma = {0.3f, 0, 0, 0, 0.3f, 0, 0, 0.05f, 0, 0.35f, 0, 0};
  const Case cases[] = {
      {"flat is C major", flat, {0, true}},
      {"G major profile", rotate(major, 7), {7, true}},
      {"F# minor profile", rotate(minor, 6), {6, false}},
      {"B major profile", rotate(major, 11), {11, true}},
      {"A minor triad", triad, {9, false}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(estimate_key(row.features), row.want);
  }
}

// The expected values have the form √sum / 1.6. In the cases below timbre adds the mean square of
// 26 values, brightness half that of 4, loudness half that of 3, rhythm weighs 0.15 and harmony
// adds up to 0.4.
TEST(Similarity, WorkedCases) {
  const Scales ones = unit_scales();
  const Features base = sample_record();
  struct Case {
    const char* name;
    Features other;
    float want;
  };
  const auto with = [&](auto change) {
    Features f = base;
    change(f);
    return f;
  };
  // Parts of the sum other than the one changed are 0.
  const Case cases[] = {
      {"itself", base, 0.0f},
      {"beat strength 0.1 apart", with([](Features& f) { f.beat = 0.6f; }), std::sqrt(0.15f * 0.25f) / 1.6f},
      {"double tempo", with([](Features& f) { f.bpm = 240; }), 0.0f},
      {"half tempo", with([](Features& f) { f.bpm = 60; }), 0.0f},
      {"120 against 90", with([](Features& f) { f.bpm = 90; }), std::sqrt(1.35f) / 1.6f},
      {"no tempo", with([](Features& f) {
         // With no tempo on one side the sum is a flat 0.15, although beat also moves from 0.5 to
         // 1.0: the beat difference is not counted then.
         f.bpm = 0;
         f.beat = 1.0f;
       }),
       std::sqrt(0.15f) / 1.6f},
      {"one timbre value", with([](Features& f) { f.mfcc_std[4] += 2.0f; }), std::sqrt(4.0f / 26.0f) / 1.6f},
      {"brightness", with([](Features& f) { f.rolloff_mean += 2.0f; }), std::sqrt(0.5f * 4.0f / 4.0f) / 1.6f},
      {"loudness shape", with([](Features& f) { f.level_range -= 3.0f; }), std::sqrt(0.5f * 9.0f / 3.0f) / 1.6f},
      {"chroma scaled up", with([](Features& f) {
         // Scaling and shifting leave the shape as it was, so a comparison by correlation adds
         // nothing.
         for (float& c : f.chroma) c = 2.0f * c + 0.1f;
       }),
       0.0f},
      {"chroma mirrored", with([&](Features& f) {
         // Subtracting from a constant turns the correlation into −1, the largest harmony part,
         // 0.4. A flat chroma correlates with nothing and gets half, 0.2.
         for (std::size_t i = 0; i < 12; ++i) f.chroma[i] = 0.3f - base.chroma[i];
       }),
       std::sqrt(0.4f) / 1.6f},
      {"flat chroma", with([](Features& f) { f.chroma.fill(1.0f / 12); }), std::sqrt(0.2f) / 1.6f},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_NEAR(similarity(ones, base, row.other), row.want, 2e-4f);
    EXPECT_NEAR(similarity(ones, row.other, base), row.want, 2e-4f);
  }
  EXPECT_NEAR(similarity(ones, base, with([](Features& f) { f.beat = 0.6f; })), 0.1210f, 1e-4f);

  // Differences are divided by their scales.
  Scales wide = ones;
  // Index 4 is the scale of mfcc_mean[4]: the shift of 2 divided by 2 is 1, so 1/26 remains.
  wide[4] = 2.0f;
  Features shifted = base;
  shifted.mfcc_mean[4] += 2.0f;
  EXPECT_NEAR(similarity(wide, base, shifted), std::sqrt(1.0f / 26.0f) / 1.6f, 1e-5f);
}

TEST(FeatureBlob, RoundTripAndRefusals) {
  Features f = sample_record();
  f.mfcc_mean[0] = 1.0f;
  f.mfcc_mean[1] = -0.0f;
  f.mfcc_mean[2] = std::numeric_limits<float>::denorm_min();
  const auto blob = encode_blob(f);
  // 47 floats of 4 bytes: 13 + 13 timbre, 4 brightness, 3 loudness, 2 rhythm and 12 chroma.
  ASSERT_EQ(blob.size(), 188u);
  EXPECT_EQ(blob[0], 0x00);  // 1.0f, little-endian
  EXPECT_EQ(blob[1], 0x00);
  EXPECT_EQ(blob[2], 0x80);
  EXPECT_EQ(blob[3], 0x3F);
  const auto back = decode_blob(blob);
  ASSERT_TRUE(back.has_value());
  // Compares bytes because == treats −0.0 and 0.0 as equal.
  EXPECT_EQ(std::memcmp(encode_blob(*back).data(), blob.data(), blob.size()), 0);  // bit for bit
  EXPECT_TRUE(std::signbit(back->mfcc_mean[1]));

  const std::vector<std::uint8_t> bytes(blob.begin(), blob.end());
  EXPECT_FALSE(decode_blob(std::span(bytes).first(187)).has_value());
  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_blob(longer).has_value());
  for (const float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    Features g = f;
    // One non-finite value is enough to refuse a blob of the right length.
    g.chroma[11] = bad;
    EXPECT_FALSE(decode_blob(encode_blob(g)).has_value());
  }
}

}  // namespace
}  // namespace tavro_core::features
