// Whole-file measurement speed (decode + loudness + sound features, one
// decode pass), in times real time, side by side with ffmpeg's loudness
// filter (`ffmpeg -af ebur128=peak=sample -f null -`) on the same 5-minute
// files in the same run. Also the analysis alone on samples in memory, to
// show what the decoding costs.
//
// The files are made by the program (sox and ffmpeg) in a temporary folder
// removed at exit. ffmpeg's figure is its own "-benchmark" real time, which
// leaves out starting the process; one thread each.

#include "analysis/loudness.h"
#include "analysis/measure.h"
#include "features/extract.h"
#include "long_files.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using bench::Format;
constexpr double kSeconds = bench::kLongSeconds;

// Opus works at 48 kHz, so it is encoded from the 48 kHz original and the others from the 44.1 kHz
// one. The registration below keeps pointers to these entries, so the array must outlive the
// benchmarks.
const Format kFormats[] = {
    {"flac", "long.flac", "long44.wav", "-c:a flac"},
    {"mp3", "long.mp3", "long44.wav", "-c:a libmp3lame -b:a 256k"},
    {"aac", "long.m4a", "long44.wav", "-c:a aac -b:a 256k -movie_timescale 44100"},
    {"opus", "long.opus", "long48.wav", "-c:a libopus -b:a 160k"},
};

// Music-like material: a slow sweep and pink noise, with a slow swell so
// that the gates have work to do.
bench::LongFiles& files() {
  // Made on the first call, which comes from a benchmark body, so a run filtered down to the
  // in-memory analysis does not start sox or ffmpeg. A failed attempt is not repeated: ok() stays
  // false and the file benchmarks skip.
  static bench::LongFiles made(kFormats, "sine 30-15000 pinknoise tremolo 0.01 60 gain -8");
  return made;
}

struct Figures {
  double tavro = 0, ffmpeg = 0;          // wall time
  double tavro_cpu = 0, ffmpeg_cpu = 0;  // CPU time
  double lufs = NAN, ffmpeg_lufs = NAN;
};
// Filled from two places: the benchmark bodies store the LUFS values, and the recorder in main
// stores the speeds. Both use the format's name as the key, so they meet in one row.
std::map<std::string, Figures> figures;  // by format

void print_summary() {
  if (figures.empty()) return;
  std::printf("\nwhole-file measurement, times real time (5-minute files, one thread each; wall time, then CPU time)\n");
  std::printf("%-6s %22s %15s %7s %10s %11s %9s %11s %12s\n", "format", "tavro (decode+I+feat)", "ffmpeg ebur128",
              "ratio", "tavro cpu", "ffmpeg cpu", "cpu ratio", "tavro LUFS", "ffmpeg LUFS");
  // A side that was filtered out leaves its speed at 0, and the ratio then prints as 0 instead of
  // dividing by it.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const auto& [name, f] : figures) {
    std::printf("%-6s %22.1f %15.1f %6.2fx %10.1f %11.1f %8.2fx %11.2f %12.1f\n", name.c_str(), f.tavro, f.ffmpeg,
                ratio(f.tavro, f.ffmpeg), f.tavro_cpu, f.ffmpeg_cpu, ratio(f.tavro_cpu, f.ffmpeg_cpu), f.lufs,
                f.ffmpeg_lufs);
  }
}

void measure_ours(benchmark::State& state, const Format* f) {
  if (!files().ok()) {
    state.SkipWithError("cannot make the files (sox, ffmpeg)");
    return;
  }
  const fs::path path = files().dir() / f->file;
  const std::atomic<bool> stop{false};
  double lufs = NAN;
  // Google Benchmark may call the function several times with growing iteration counts, so the sum
  // starts from 0 in each call, to match the state.iterations() it is used with.
  double cpu_total = 0;
  for (auto _ : state) {
    const double cpu_start = bench::thread_cpu_seconds();
    auto measured = tavro_core::analysis::measure_file(path, stop, true);
    cpu_total += bench::thread_cpu_seconds() - cpu_start;
    if (!measured) {
      state.SkipWithError(tavro_core::analysis::to_string(measured.error()).c_str());
      return;
    }
    if (measured->loudness && measured->loudness->lufs) lufs = *measured->loudness->lufs;
    benchmark::DoNotOptimize(measured->features);
  }
  // Seconds of audio per pass, times passes, over measured time: 10 passes in 20 s give 300 × 10 /
  // 20 = 150 times real time. The CPU figure below is worked out the same way from the thread's
  // CPU time.
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cpu_x_realtime"] = bench::times_real_time(cpu_total, state.iterations());
  state.counters["lufs"] = lufs;
  figures[f->name].lufs = lufs;
}

void measure_ffmpeg(benchmark::State& state, const Format* f) {
  if (!files().ok()) {
    state.SkipWithError("cannot make the files (sox, ffmpeg)");
    return;
  }
  double lufs = NAN;
  double cpu_total = 0;
  for (auto _ : state) {
    const bench::FfmpegRun run = bench::run_ffmpeg_null(files().dir() / f->file, "-af ebur128=peak=sample",
                                                        files().dir() / "ffmpeg-bench.txt");
    if (!run.ok) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    // The summary's "I:" is the last one printed.
    for (auto at = run.log.find(" I: "); at != std::string::npos; at = run.log.find(" I: ", at + 1)) {
      lufs = std::atof(run.log.c_str() + at + 4);
    }
    // Hands in ffmpeg's own time for this pass. It counts because the benchmark is registered with
    // UseManualTime, and x_realtime is then worked out from it.
    state.SetIterationTime(run.rtime);
    cpu_total += run.cpu;
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cpu_x_realtime"] = bench::times_real_time(cpu_total, state.iterations());
  state.counters["lufs"] = lufs;
  figures[f->name].ffmpeg_lufs = lufs;
}

// The analysis alone: 5 minutes of stereo at 44.1 kHz from memory, in the
// decoder's block size.
const std::vector<float>& memory_samples() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(static_cast<std::size_t>(kSeconds * 44100) * 2);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Unsigned arithmetic wraps at 2^32, so the sequence is the same in every run. Its top 24
      // bits times 2^-23, minus 1, lie from -1 to just under 1. i / 2 is the frame number, so both
      // channels carry the same sine but different noise, and a sample stays within about 0.4.
      noise = noise * 1664525u + 1013904223u;
      s[i] = 0.3f * std::sin(0.01f * static_cast<float>(i / 2)) + 0.1f * (static_cast<float>(noise >> 8) * 0x1p-23f - 1.0f);
    }
    return s;
  }();
  return samples;
}

template <typename Feed>
void analysis_only(benchmark::State& state, Feed feed) {
  // Fetched before the timed loop, so building the samples is not measured.
  const std::vector<float>& samples = memory_samples();
  for (auto _ : state) feed(std::span<const float>(samples));
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_loudness_only(benchmark::State& state) {
  analysis_only(state, [](std::span<const float> samples) {
    auto meter = tavro_core::loudness::k_filter(44100, 2);
    // A block is 4,608 frames of two floats, 9,216 in all. The 26,460,000 samples make 2,871 full
    // blocks and a last one of 864 floats, which the min cuts to size so that subspan stays in
    // range.
    for (std::size_t at = 0; at < samples.size(); at += 2 * 4608) {
      tavro_core::loudness::push(meter, samples.subspan(at, std::min<std::size_t>(2 * 4608, samples.size() - at)));
    }
    benchmark::DoNotOptimize(tavro_core::loudness::integrated(meter));
  });
}

void BM_features_only(benchmark::State& state) {
  analysis_only(state, [](std::span<const float> samples) {
    tavro_core::features::FeatureExtractor extractor(44100, 2);
    for (std::size_t at = 0; at < samples.size(); at += 2 * 4608) {
      extractor.push(samples.subspan(at, std::min<std::size_t>(2 * 4608, samples.size() - at)));
    }
    benchmark::DoNotOptimize(std::move(extractor).finish());
  });
}

// The variable exists for its initialiser, which registers the benchmarks before main runs. The
// file benchmarks' names must keep the form side/format: the recorder cuts them at the slashes and
// main compares the first part.
[[maybe_unused]] const bool registered = [] {
  for (const Format& f : kFormats) {
    benchmark::RegisterBenchmark((std::string("measure/") + f.name).c_str(), measure_ours, &f)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark((std::string("ffmpeg_ebur128/") + f.name).c_str(), measure_ffmpeg, &f)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(2.0);
  }
  // Without UseRealTime the x_realtime rate of these two is taken over CPU time, not wall time.
  benchmark::RegisterBenchmark("analysis_only/loudness", BM_loudness_only)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("analysis_only/features", BM_features_only)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  bench::SpeedRecorder recorder(
      [](const std::string& side, const std::string& format, double x_realtime, double cpu_x_realtime) {
        // The analysis_only runs carry x_realtime too and also arrive here; matching neither name,
        // they add no row to the table.
        if (side == "measure") {
          figures[format].tavro = x_realtime;
          figures[format].tavro_cpu = cpu_x_realtime;
        } else if (side == "ffmpeg_ebur128") {
          figures[format].ffmpeg = x_realtime;
          figures[format].ffmpeg_cpu = cpu_x_realtime;
        }
      });
  const int rc = bench::run_benchmarks(argc, argv, recorder);
  print_summary();
  return rc;
}
