#pragma once
// Five-minute audio files for the benchmarks, made with sox and ffmpeg in a
// temporary folder on first use and removed at exit: a 44.1 kHz and a 48 kHz
// original ("long44.wav", "long48.wav") and one file per format encoded from
// them. Also what the side-by-side benchmarks share: running ffmpeg on such
// a file, and collecting each side's speed for a summary table.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline constexpr double kLongSeconds = 300;

struct Format {
  const char* name;
  const char* file;
  const char* source;  // "long44.wav" or "long48.wav"
  const char* encode;  // ffmpeg's output options
};

inline int shell(const std::string& command) { return std::system(command.c_str()); }

class LongFiles {
 public:
  // `synth` is what follows "synth 300" in the sox command of the originals.
  LongFiles(std::span<const Format> formats, const std::string& synth) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::fprintf(stderr, "making 5-minute files in %s ...\n", dir_.c_str());
    for (const auto& [rate, name] : {std::pair{"44100", "long44.wav"}, std::pair{"48000", "long48.wav"}}) {
      if (shell(std::string("sox -r ") + rate + " -n -c 2 -b 16 '" + (dir_ / name).string() + "' synth 300 " +
                synth) != 0) {
        return;
      }
    }
    for (const Format& f : formats) {
      if (shell("ffmpeg -nostdin -v error -y -i '" + (dir_ / f.source).string() + "' " + f.encode + " '" +
                (dir_ / f.file).string() + "'") != 0) {
        return;
      }
    }
    ok_ = true;
  }
  LongFiles(const LongFiles&) = delete;
  LongFiles& operator=(const LongFiles&) = delete;
  ~LongFiles() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& dir() const { return dir_; }
  bool ok() const { return ok_; }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// One run of `ffmpeg -benchmark -threads 1 -i <file> <args> -f null -`.
struct FfmpegRun {
  bool ok = false;
  double rtime = 0;  // ffmpeg's own "rtime=": the work without starting the process
  double cpu = 0;    // its own "utime=" plus "stime=", over the same span as rtime
  double wall = 0;   // the whole command
  std::string log;   // what it wrote to standard error
};

inline FfmpegRun run_ffmpeg_null(const std::filesystem::path& file, const std::string& args,
                                 const std::filesystem::path& log_file) {
  FfmpegRun run;
  const auto start = std::chrono::steady_clock::now();
  const int rc = shell("ffmpeg -nostdin -hide_banner -nostats -benchmark -threads 1 -i '" + file.string() + "' " +
                       args + " -f null - 2> '" + log_file.string() + "'");
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) return run;
  std::ifstream in(log_file);
  std::ostringstream text;
  text << in.rdbuf();
  run.log = text.str();
  // The last figure of each kind is the one of the whole run.
  auto last_figure = [&](const char* key, double otherwise) {
    const std::string needle = std::string(key) + "=";
    double value = otherwise;
    for (auto at = run.log.find(needle); at != std::string::npos; at = run.log.find(needle, at + 1)) {
      value = std::atof(run.log.c_str() + at + needle.size());
    }
    return value;
  };
  run.rtime = last_figure("rtime", run.wall);
  run.cpu = last_figure("utime", 0) + last_figure("stime", 0);
  run.ok = true;
  return run;
}

// CPU seconds of the calling thread: on a loaded machine a fairer measure
// than wall time for work done on one thread.
inline double thread_cpu_seconds() {
  timespec at{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
  return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

// Per-iteration seconds as times real time of a file of kLongSeconds.
inline benchmark::Counter times_real_time(double seconds, benchmark::IterationCount iterations) {
  return benchmark::Counter(seconds > 0 ? kLongSeconds * static_cast<double>(iterations) / seconds : 0);
}

// The console reporter, which also hands the "x_realtime" figure of every
// run named "<side>/<format>/..." to `keep` (with repetitions, only their
// median), for a summary printed once all have run.
class SpeedRecorder : public benchmark::ConsoleReporter {
 public:
  // x_realtime is the wall-time figure; cpu_x_realtime the CPU-time one, or 0.
  using Keep = std::function<void(const std::string& side, const std::string& format, double x_realtime,
                                  double cpu_x_realtime)>;
  explicit SpeedRecorder(Keep keep) : ConsoleReporter(OO_None), keep_(std::move(keep)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      const auto speed = run.counters.find("x_realtime");
      if (slash == std::string::npos || speed == run.counters.end() || run.error_occurred) continue;
      const auto cpu = run.counters.find("cpu_x_realtime");
      keep_(name.substr(0, slash), name.substr(slash + 1, name.find('/', slash + 1) - slash - 1), speed->second.value,
            cpu == run.counters.end() ? 0.0 : cpu->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  Keep keep_;
};

// A benchmark program's main with its recorder; returns the exit code.
inline int run_benchmarks(int argc, char** argv, SpeedRecorder& recorder) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
