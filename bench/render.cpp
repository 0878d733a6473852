// Render cost of the engine, in times real time on one core: a 5-minute
// 44.1 kHz stereo file played through the whole engine thread (decode,
// ReplayGain, resampling to 48 kHz, equaliser, tap, volume ramp, limiter)
// into a null sink that plays whatever it is given at once. The figure is
// the wall time from Resume to Ended, so it counts everything the engine
// thread does per second of audio; the engine thread is the one busy core.
//
// For comparison the same file is rendered without the equaliser and
// without resampling. Beside the wall-time figure, x_realtime_cpu counts the
// process's CPU time over the same span (in effect the engine thread's: the
// benchmark's own thread sleeps on the event channel), which a loaded
// machine does not distort.

#include "engine/eq_presets.h"
#include "engine/handle.h"
#include "long_files.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace {

namespace engine = tavro_core::engine;
namespace output = tavro_core::output;

// Takes everything, plays it at once.
class NullSink final : public output::OutputSink {
 public:
  explicit NullSink(output::OutputFormat format) : format_(format) {}
  output::OutputFormat format() const override { return format_; }
  std::size_t write(std::span<const float> samples) override {
    const std::size_t taken = samples.size() - samples.size() % format_.channels;
    played_ += taken / format_.channels;
    return taken;
  }
  std::size_t free_space() override { return SIZE_MAX; }
  void set_paused(bool) override {}
  void drain() override {}
  std::uint64_t frames_played() const override { return played_; }
  std::uint64_t xrun_count() const override { return 0; }
  output::DeviceStatus status() const override { return output::DeviceStatus::Ok; }

 private:
  output::OutputFormat format_;
  std::uint64_t played_ = 0;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const bench::LongFiles& files() {
  static const bench::LongFiles f(std::span<const bench::Format>(), "sine 30-16000 gain -6");
  return f;
}

void render(benchmark::State& state) {
  const bool eq_on = state.range(0) != 0;
  const auto device_rate = static_cast<std::uint32_t>(state.range(1));
  if (!files().ok()) {
    state.SkipWithError("cannot make the 5-minute file (sox)");
    return;
  }
  const auto file = files().dir() / "long44.wav";
  auto started = engine::start_engine([device_rate](std::uint32_t, std::uint16_t channels)
                                          -> std::expected<std::unique_ptr<output::OutputSink>, output::OutputError> {
    return std::make_unique<NullSink>(output::OutputFormat{device_rate, channels});
  });
  if (!started) {
    state.SkipWithError(("cannot start the engine: " + started.error()).c_str());
    return;
  }
  auto& handle = started->handle;
  if (eq_on) {
    const auto rock = tavro_core::eq::builtin_presets()[1];
    handle.set_eq({.enabled = true, .preamp_db = rock.preamp_db, .gains_db = rock.gains_db});
  }
  handle.set_replay_gain({.preamp_db = 0, .mode = tavro_core::ReplayGainMode::Track, .prevent_clipping = true});
  handle.set_volume(0.8f);
  double cpu = 0;
  for (auto _ : state) {
    handle.send(engine::command::Play{file});
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    handle.resume();
    for (;;) {
      auto event = started->events.recv_for(std::chrono::seconds(120));
      if (!event) {
        state.SkipWithError("no end within 120 s");
        return;
      }
      if (std::holds_alternative<engine::event::Ended>(*event)) break;
      if (const auto* e = std::get_if<engine::event::Error>(&*event)) {
        state.SkipWithError(e->text.c_str());
        return;
      }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    cpu += cpu_seconds() - cpu_start;
    state.SetIterationTime(took.count());
  }
  state.counters["x_realtime_cpu"] =
      benchmark::Counter(bench::kLongSeconds * static_cast<double>(state.iterations()) / cpu);
  state.counters["x_realtime"] = benchmark::Counter(bench::kLongSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ms_per_audio_s"] =
      benchmark::Counter(bench::kLongSeconds / 1000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

BENCHMARK(render)
    ->ArgNames({"eq", "device_rate"})
    ->Args({1, 48000})   // everything on: equaliser, resampling, limiter
    ->Args({0, 48000})   // no equaliser
    ->Args({1, 44100})   // no resampling
    ->Args({0, 44100})   // limiter and volume only
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
