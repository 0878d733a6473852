// Resampling speed, in times real time, of the engine's converter (libsoxr
// behind fixed 1024-frame chunks) for the rate changes a player meets:
// blocks of 1024 frames of stereo audio, as the engine feeds them, and the
// tail at the end.

#include "engine/resample.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

using tavro_core::engine::Resampler;

constexpr double kSeconds = 60;

void resample(benchmark::State& state) {
  const auto from = static_cast<std::uint32_t>(state.range(0));
  const auto to = static_cast<std::uint32_t>(state.range(1));
  const std::uint16_t channels = 2;
  std::vector<float> input(static_cast<std::size_t>(kSeconds * from) * channels);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.5f * std::sin(0.0137f * static_cast<float>(i));
  auto made = Resampler::create(from, to, channels);
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  Resampler& r = *made;
  std::vector<float> staging;
  staging.reserve(4 * Resampler::kChunkFrames * channels * (to / from + 1));
  const std::size_t block = Resampler::kChunkFrames * channels;
  for (auto _ : state) {
    r.reset();
    for (std::size_t at = 0; at < input.size(); at += block) {
      staging.clear();
      r.push(std::span<const float>(input).subspan(at, std::min(block, input.size() - at)), staging);
      benchmark::DoNotOptimize(staging.data());
    }
    staging.clear();
    r.flush(staging);
    benchmark::DoNotOptimize(staging.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(resample)
    ->ArgNames({"from", "to"})
    ->Args({44100, 48000})
    ->Args({48000, 44100})
    ->Args({96000, 48000})
    ->Args({44100, 96000})
    ->Args({22050, 48000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
