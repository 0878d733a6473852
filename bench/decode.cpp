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

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tavro_core::decode::open_file;

constexpr double kSeconds = 300;

struct Format {
  const char* name;
  const char* file;
  const char* source;  // the 44.1 or 48 kHz original
  const char* encode;
};

const Format kFormats[] = {
    {"flac", "long.flac", "long44.wav", "-c:a flac"},
    {"mp3", "long.mp3", "long44.wav", "-c:a libmp3lame -b:a 256k"},
    {"aac", "long.m4a", "long44.wav", "-c:a aac -b:a 256k -movie_timescale 44100"},
    {"vorbis", "long.ogg", "long44.wav", "-c:a libvorbis -q:a 6"},
    {"opus", "long.opus", "long48.wav", "-c:a libopus -b:a 160k"},
};

int shell(const std::string& command) { return std::system(command.c_str()); }

// The temporary folder with the files, made on first use and removed at exit.
class Files {
 public:
  static Files& get() {
    static Files files;
    return files;
  }
  ~Files() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  bool ok() const { return ok_; }

 private:
  Files() {
    std::string pattern = (fs::temp_directory_path() / "tavro-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    dir_ = pattern;
    std::fprintf(stderr, "making 5-minute files in %s ...\n", dir_.c_str());
    // A sweep on the left and pink noise on the right: tones and noise both.
    for (const auto& [rate, name] : {std::pair{"44100", "long44.wav"}, std::pair{"48000", "long48.wav"}}) {
      if (shell(std::string("sox -n -r ") + rate + " -c 2 -b 16 '" + (dir_ / name).string() +
                "' synth 300 sine 20-20000 pinknoise gain -6") != 0) {
        return;
      }
    }
    for (const Format& f : kFormats) {
      if (shell("ffmpeg -nostdin -v error -y -i '" + (dir_ / f.source).string() + "' " + f.encode + " '" +
                (dir_ / f.file).string() + "'") != 0) {
        return;
      }
    }
    ok_ = true;
  }

  fs::path dir_;
  bool ok_ = false;
};

// The last figure of each side, printed together at exit.
struct Summary {
  struct Speeds {
    double ours = 0, ffmpeg = 0, ffmpeg_f32 = 0;
  };
  std::map<std::string, Speeds> speeds;  // by format
  ~Summary() {
    if (speeds.empty()) return;
    std::printf("\ndecode speed, times real time (5-minute files, one thread each)\n");
    std::printf("%-8s %10s %12s %16s %14s\n", "format", "tavro", "ffmpeg -f null", "ffmpeg pcm_f32le", "tavro/ffmpeg");
    for (const auto& [name, s] : speeds) {
      std::printf("%-8s %10.1f %12.1f %16.1f %13.1f%%\n", name.c_str(), s.ours, s.ffmpeg, s.ffmpeg_f32,
                  s.ffmpeg > 0 ? 100.0 * s.ours / s.ffmpeg : 0.0);
    }
  }
};
Summary summary;

void decode_ours(benchmark::State& state, const Format* f) {
  Files& files = Files::get();
  if (!files.ok()) {
    state.SkipWithError("cannot make the files (sox, ffmpeg)");
    return;
  }
  const fs::path path = files.dir() / f->file;
  std::vector<float> block;
  std::uint64_t frames = 0;
  for (auto _ : state) {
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
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["frames"] = static_cast<double>(frames);
}

// Runs `ffmpeg -f null -` with -benchmark and takes its "rtime=" figure.
// `output` picks the null muxer's codec: its default (16-bit PCM), or 32-bit
// float PCM, which matches what our decoder hands out.
void decode_ffmpeg(benchmark::State& state, const Format* f, const char* output) {
  Files& files = Files::get();
  if (!files.ok()) {
    state.SkipWithError("cannot make the files (sox, ffmpeg)");
    return;
  }
  const fs::path path = files.dir() / f->file;
  const fs::path log = files.dir() / "ffmpeg-bench.txt";
  double wall_total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = shell("ffmpeg -nostdin -hide_banner -nostats -benchmark -threads 1 -i '" + path.string() + "' " +
                         output + " -f null - 2> '" + log.string() + "'");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    double rtime = wall;
    if (FILE* in = std::fopen(log.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, in)) {
        if (const char* at = std::strstr(line, "rtime=")) rtime = std::atof(at + 6);
      }
      std::fclose(in);
    }
    state.SetIterationTime(rtime);
    wall_total += wall;
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["wall_x_realtime"] =
      benchmark::Counter(wall_total > 0 ? kSeconds * static_cast<double>(state.iterations()) / wall_total : 0);
}

// Keeps the figures for the summary once a run is over (with repetitions,
// their median).
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      const auto it = run.counters.find("x_realtime");
      if (slash == std::string::npos || it == run.counters.end() || run.error_occurred) continue;
      const std::string side = name.substr(0, slash);
      const std::string format = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      auto& entry = summary.speeds[format];
      (side == "decode" ? entry.ours : side == "ffmpeg_null" ? entry.ffmpeg : entry.ffmpeg_f32) = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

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

// Our own main, for the reporter that collects the side-by-side summary.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  return 0;
}
