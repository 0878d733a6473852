#include "engine/limiter.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

namespace tavro_core::engine {
namespace {

constexpr float c = Limiter::CEILING;

std::vector<float> run(Limiter& limiter, const std::vector<float>& in, std::size_t block_frames, std::size_t channels,
                       bool flush = true) {
  std::vector<float> out;
  for (std::size_t at = 0; at < in.size(); at += block_frames * channels) {
    const std::size_t start = out.size();
    out.insert(out.end(), in.begin() + at, in.begin() + std::min(at + block_frames * channels, in.size()));
    limiter.process(out, start);
  }
  if (flush) limiter.flush(out);
  return out;
}

float max_abs(const std::vector<float>& v) {
  float m = 0;
  for (const float x : v) m = std::max(m, std::fabs(x));
  return m;
}

TEST(Limiter, LookAheadOfTwoMilliseconds) {
  EXPECT_EQ(Limiter(44100, 2).lookahead(), 88u);
  EXPECT_EQ(Limiter(48000, 2).lookahead(), 96u);
  EXPECT_EQ(Limiter(400, 1).lookahead(), 1u);
  EXPECT_EQ(c, 0.96605098f);
}

TEST(Limiter, FullScaleSquareStaysUnderTheCeilingDelayedByTheLookAhead) {
  Limiter limiter(44100, 2);
  std::vector<float> square;
  for (int f = 0; f < 44100; ++f) {
    const float x = (f / 50) % 2 == 0 ? 1.0f : -1.0f;
    square.push_back(x);
    square.push_back(x);
  }
  const std::vector<float> out = run(limiter, square, 1024, 2, /*flush=*/false);
  EXPECT_EQ(out.size(), square.size() - 2 * 88);
  EXPECT_LE(max_abs(out), c);
  // The gain settles just under c and the signal keeps its shape and sign.
  EXPECT_NEAR(out.back(), square[out.size() - 1] * c, 0.01);
}

TEST(Limiter, SilencePassesAtUnityGain) {
  Limiter limiter(48000, 2);
  const std::vector<float> silence(2 * 5000, 0.0f);
  const std::vector<float> out = run(limiter, silence, 1024, 2);
  EXPECT_EQ(out, silence);
  EXPECT_EQ(limiter.gain(), 1.0);
}

TEST(Limiter, SpikeIsHeldAtTheCeilingAndTheGainRecovers) {
  Limiter limiter(44100, 1);
  const std::size_t spike = 1000;
  std::vector<float> in(44100, 0.0f);
  in[spike] = 2.0f;
  in[spike - 10] = 0.5f;  // just before the spike: already turned down
  in[spike - 100] = 0.5f;  // more than L frames before: untouched
  std::vector<float> gains;
  std::vector<float> out;
  for (std::size_t f = 0; f < in.size(); ++f) {
    const std::size_t start = out.size();
    out.push_back(in[f]);
    limiter.process(out, start);
    gains.push_back(static_cast<float>(limiter.gain()));
  }
  limiter.flush(out);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out[spike], c);
  EXPECT_EQ(out[spike - 100], 0.5f);
  EXPECT_LT(out[spike - 10], 0.5f);
  // Frame k is released when frame k + L arrives, so gains[k + L] is the gain
  // of frame k: unity until the spike comes into view L frames ahead.
  const std::size_t L = limiter.lookahead();
  EXPECT_EQ(gains[spike - 1], 1.0f);  // frame spike − 1 − L
  EXPECT_LT(gains[spike], 1.0f);      // frame spike − L
  // 80 ms after the spike the gain is back about two thirds of the way.
  const float lowest = *std::min_element(gains.begin(), gains.end());
  const float later = gains[spike + L + 3528];
  EXPECT_NEAR((later - lowest) / (1.0f - lowest), 1.0 - std::exp(-1.0), 0.02);
  EXPECT_EQ(limiter.gain(), 1.0);  // recovered fully by the end
}

TEST(Limiter, ResetStartsTheDelayAgain) {
  Limiter limiter(44100, 2);
  std::vector<float> loud(2 * 2000, 1.5f);
  run(limiter, loud, 512, 2, /*flush=*/false);
  EXPECT_LT(limiter.gain(), 1.0);
  limiter.reset();
  EXPECT_EQ(limiter.gain(), 1.0);
  EXPECT_EQ(limiter.pushed(), 0u);
  std::vector<float> quiet(2 * 100, 0.25f);
  const std::vector<float> out = run(limiter, quiet, 100, 2, /*flush=*/false);
  EXPECT_EQ(out.size(), 2u * (100 - 88));
  for (const float x : out) ASSERT_EQ(x, 0.25f);
}

TEST(Limiter, NaNFramesCountAsSilenceAndNeverReachTheOutput) {
  Limiter limiter(44100, 2);
  std::vector<float> in(2 * 300, 0.5f);
  in[2 * 150] = std::numeric_limits<float>::quiet_NaN();
  in[2 * 150 + 1] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> out = run(limiter, in, 64, 2);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out[2 * 150], 0.0f);
  EXPECT_EQ(out[2 * 149], 0.5f);
  EXPECT_EQ(limiter.gain(), 1.0);
}

TEST(Limiter, OverdrivenSweepNeverExceedsTheCeiling) {
  // A full-scale stereo sweep from sox, driven 12 dB over full scale.
  tavro_test::TempDir dir;
  const auto raw = dir / "sweep.f32";
  ASSERT_EQ(tavro_test::run("sox -r 44100 -n -c 2 -e floating-point -b 32 -t raw '" + raw.string() +
                            "' synth 10 sine 20-20000 sine 20000-20"),
            0);
  std::ifstream file(raw, std::ios::binary);
  std::vector<float> sweep(2 * 441000);
  file.read(reinterpret_cast<char*>(sweep.data()), static_cast<std::streamsize>(sweep.size() * sizeof(float)));
  ASSERT_EQ(file.gcount(), static_cast<std::streamsize>(sweep.size() * sizeof(float)));
  for (float& x : sweep) x *= 4.0f;  // +12 dB
  ASSERT_GT(max_abs(sweep), 3.9f);

  Limiter limiter(44100, 2);
  const std::vector<float> out = run(limiter, sweep, 1024, 2);
  ASSERT_EQ(out.size(), sweep.size());
  EXPECT_LE(max_abs(out), c);
  // Limited, not muted: the output stays near the ceiling.
  EXPECT_GT(max_abs(std::vector<float>(out.end() - 20000, out.end())), 0.9f);
}

}  // namespace
}  // namespace tavro_core::engine
