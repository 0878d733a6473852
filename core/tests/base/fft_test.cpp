/*
 * Checks the real-input FFT against a transform written out from its definition, then under
 * concurrent use and across moves. A `RealFft` is made for one size and owns its buffers: fill
 * `input()`, call `run()`, then read `output()`.
 */
#include "base/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

namespace tavro_core::analysis {
namespace {

// The unnormalised forward DFT, written out.
std::vector<std::complex<double>> naive_dft(const std::vector<float>& x) {
  // Real input needs only n/2 + 1 bins, 1025 for n = 2048, as the others are mirrored conjugates.
  // Summing in double keeps the reference more exact than the float result under test.
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    for (std::size_t t = 0; t < n; ++t) {
      out[k] += static_cast<double>(x[t]) * std::polar(1.0, -2.0 * std::numbers::pi * k * t / n);
    }
  }
  return out;
}

// The same size and seed give the same samples, so results from different threads can be compared.
std::vector<float> test_signal(std::size_t n, int seed) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(std::sin(0.3 * i + seed) + 0.5 * std::cos(1.7 * i * (seed + 1)));
  }
  return x;
}

TEST(RealFft, MatchesTheDefinition) {
  for (const std::size_t n : {16u, 2048u}) {
    SCOPED_TRACE(n);
    const std::vector<float> x = test_signal(n, 1);
    RealFft fft(n);
    std::copy(x.begin(), x.end(), fft.input().begin());
    fft.run();
    const auto want = naive_dft(x);
    ASSERT_EQ(fft.output().size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      // The tolerance grows with the size: 0.004 for 16 samples and about 0.045 for 2048.
      ASSERT_NEAR(fft.output()[k].real(), want[k].real(), 1e-3 * std::sqrt(n)) << k;
      ASSERT_NEAR(fft.output()[k].imag(), want[k].imag(), 1e-3 * std::sqrt(n)) << k;
    }
  }
}

TEST(RealFft, ThreadsPlanningAndRunningAtOnceAgree) {
  // Sizes planned here for the first time, from several threads at once.
  const std::vector<std::size_t> sizes = {96, 160, 224, 288};
  std::vector<std::vector<std::complex<float>>> alone;
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    RealFft fft(sizes[s]);
    const auto x = test_signal(sizes[s], static_cast<int>(s));
    std::copy(x.begin(), x.end(), fft.input().begin());
    fft.run();
    alone.emplace_back(fft.output().begin(), fft.output().end());
  }
  // Each thread counts in its own element, so no lock is needed; the counts are read after the
  // joins.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Threads start at different sizes and rotate: thread 3 in round 2 takes index 5 % 4 = 1,
        // size 160, and also plans 480.
        const std::size_t s = static_cast<std::size_t>(t + round) % sizes.size();
        RealFft fft(sizes[s] * 3);  // a fresh size per thread and round, racing to plan it
        RealFft again(sizes[s]);
        const auto x = test_signal(sizes[s], static_cast<int>(s));
        std::copy(x.begin(), x.end(), again.input().begin());
        again.run();
        // An exact comparison with no tolerance: results must not depend on which thread planned
        // first.
        if (!std::equal(alone[s].begin(), alone[s].end(), again.output().begin())) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(RealFft, MovesHandOverTheBuffers) {
  RealFft a(64);
  // A lone 1 among zeros has magnitude 1 in every bin. It is set before the move, so finding it in
  // bin 5 of `b` shows that the input came along.
  a.input()[1] = 1.0f;
  RealFft b(std::move(a));
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  b.run();
  EXPECT_NEAR(std::abs(b.output()[5]), 1.0f, 1e-6f);
  // A moved-from object can be assigned to and takes over the size again.
  a = std::move(b);
  EXPECT_EQ(a.size(), 64u);
}

}  // namespace
}  // namespace tavro_core::analysis
