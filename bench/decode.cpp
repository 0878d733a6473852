// Decoding speed, in times real time, of 5-minute files in the lossy and
// lossless formats Tavro plays, side by side with `ffmpeg -f null -` on the
// same files in the same run. Both use the same FFmpeg decoders, so the
// wrapper (trimming, positions, conversion to interleaved floats) should cost
// next to nothing.
//
// The files are made by the program itself (sox and ffmpeg) in a temporary
// folder that is removed at exit. ffmpeg's figure is its own "-benchmark"
// real time, which leaves out starting the process; the wall time of the
// whole command is shown as well.

#include "decode/decoder.h"
#include "long_files.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::Format;
using tavro_core::decode::open_file;

constexpr double kSeconds = bench::kLongSeconds;

const Format kFormats[] = {
    {"flac", "long.flac", "long44.wav", "-c:a flac"},
    {"mp3", "long.mp3", "long44.wav", "-c:a libmp3lame -b:a 256k"},
    {"aac", "long.m4a", "long44.wav", "-c:a aac -b:a 256k -movie_timescale 44100"},
    {"vorbis", "long.ogg", "long44.wav", "-c:a libvorbis -q:a 6"},
    {"opus", "long.opus", "long48.wav", "-c:a libopus -b:a 160k"},
};

// A sweep on the left and pink noise on the right: tones and noise both.
bench::LongFiles& files() {
  static bench::LongFiles made(kFormats, "sine 20-20000 pinknoise gain -6");
  return made;
}

struct Speed {
  double wall = 0, cpu = 0;
};
struct Speeds {
  Speed ours, ffmpeg, ffmpeg_f32;
};
std::map<std::string, Speeds> speeds;  // by format

void print_summary() {
  if (speeds.empty()) return;
  std::printf("\ndecode speed, times real time (5-minute files, one thread each; wall time, then CPU time)\n");
  std::printf("%-8s %10s %14s %16s %13s %10s %14s %13s\n", "format", "tavro", "ffmpeg -f null", "ffmpeg pcm_f32le",
              "tavro/ffmpeg", "tavro cpu", "ffmpeg cpu", "cpu ratio");
  auto percent = [](double a, double b) { return b > 0 ? 100.0 * a / b : 0.0; };
  for (const auto& [name, s] : speeds) {
    std::printf("%-8s %10.1f %14.1f %16.1f %12.1f%% %10.1f %14.1f %12.1f%%\n", name.c_str(), s.ours.wall,
                s.ffmpeg.wall, s.ffmpeg_f32.wall, percent(s.ours.wall, s.ffmpeg.wall), s.ours.cpu, s.ffmpeg.cpu,
                percent(s.ours.cpu, s.ffmpeg.cpu));
  }
}

void decode_ours(benchmark::State& state, const Format* f) {
  if (!files().ok()) {
    state.SkipWithError("cannot make the files (sox, ffmpeg)");
    return;
  }
  const fs::path path = files().dir() / f->file;
  std::vector<float> block;
  std::uint64_t frames = 0;
  double cpu_total = 0;
  for (auto _ : state) {
    const double cpu_start = bench::thread_cpu_seconds();
    auto decoder = open_file(path);
    if (!decoder) {
      state.SkipWithError(to_string(decoder.error()).c_str());
      return;
    }
    frames = 0;
    for (;;) {
      auto n = (*decoder)->read(block);
      if (!n || *n == 0) break;
      frames += *n;
      benchmark::DoNotOptimize(block.data());
    }
    cpu_total += bench::thread_cpu_seconds() - cpu_start;
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cpu_x_realtime"] = bench::times_real_time(cpu_total, state.iterations());
  state.counters["frames"] = static_cast<double>(frames);
}

// `output` picks the null muxer's codec: its default (16-bit PCM), or 32-bit
// float PCM, which matches what our decoder hands out.
void decode_ffmpeg(benchmark::State& state, const Format* f, const char* output) {
  if (!files().ok()) {
    state.SkipWithError("cannot make the files (sox, ffmpeg)");
    return;
  }
  double wall_total = 0, cpu_total = 0;
  for (auto _ : state) {
    const bench::FfmpegRun run =
        bench::run_ffmpeg_null(files().dir() / f->file, output, files().dir() / "ffmpeg-bench.txt");
    if (!run.ok) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    state.SetIterationTime(run.rtime);
    wall_total += run.wall;
    cpu_total += run.cpu;
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["cpu_x_realtime"] = bench::times_real_time(cpu_total, state.iterations());
  state.counters["wall_x_realtime"] = bench::times_real_time(wall_total, state.iterations());
}

[[maybe_unused]] const bool registered = [] {
  for (const Format& f : kFormats) {
    benchmark::RegisterBenchmark((std::string("decode/") + f.name).c_str(), decode_ours, &f)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark((std::string("ffmpeg_null/") + f.name).c_str(), decode_ffmpeg, &f, "")
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark((std::string("ffmpeg_null_f32/") + f.name).c_str(), decode_ffmpeg, &f,
                                 "-c:a pcm_f32le")
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(2.0);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  bench::SpeedRecorder recorder(
      [](const std::string& side, const std::string& format, double x_realtime, double cpu_x_realtime) {
        Speeds& s = speeds[format];
        (side == "decode" ? s.ours : side == "ffmpeg_null" ? s.ffmpeg : s.ffmpeg_f32) = {x_realtime, cpu_x_realtime};
      });
  const int rc = bench::run_benchmarks(argc, argv, recorder);
  print_summary();
  return rc;
}
