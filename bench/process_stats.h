#pragma once
// What the window benchmarks read of their own process: CPU time, the time
// since the kernel started it, and the load of the machine beside it.

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Milliseconds since the kernel started this process. The kernel keeps that
// moment in 10 ms ticks; a launcher that puts its CLOCK_BOOTTIME reading (ns)
// in TAVRO_BENCH_EXEC_AT just before it execs this program gives it exactly.
inline double since_process_start_ms() {
  if (const char* at = std::getenv("TAVRO_BENCH_EXEC_AT")) {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double now_ns = static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
    return (now_ns - std::strtod(at, nullptr)) / 1e6;
  }
  std::ifstream stat("/proc/self/stat");
  std::string field;
  for (int i = 0; i < 22 && stat >> field; ++i) {
  }
  const double start = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream uptime("/proc/uptime");
  double up = 0.0;
  uptime >> up;
  return (up - start) * 1e3;
}

namespace bench {

// CPU time of the calling thread, in milliseconds.
inline double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// "1.20 0.90 0.75 on 8 cores": the machine's load averages beside the figures.
inline std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c + " on " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

}  // namespace bench
