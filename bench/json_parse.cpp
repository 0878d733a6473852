// Parsing a server's answer of 1, 16 and 64 MiB: a song page of the size
// asked for, read whole as a tree and as the song listing reads it (only
// the members it uses). Each parse runs in a child process of its own, so
// the peak resident size reported is that parse's alone (the text included).

#include "base/json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

std::string song_page(std::size_t bytes) {
  std::string out = R"({"subsonic-response":{"status":"ok","version":"1.16.1","searchResult3":{"song":[)";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    out += (i ? "," : "") + std::string(R"({"id":")") + n + R"(","path":"Artist/Album/)" + n +
           R"( Song.flac","title":"Song )" + n +
           R"(","artist":"Artist","album":"Album","track":1,"year":2000,"size":30000000,"suffix":"flac",)"
           R"("duration":200,"bitRate":1000,"contentType":"audio/flac","isDir":false,"type":"music"})";
  }
  return out + "]}}}";
}

struct Measured {
  double seconds = 0;
  double peak_mb = 0;
};

// Builds the text and parses it in a child; the child's peak is read from
// its own usage once the parse is done.
Measured in_child(std::size_t bytes, bool as_listing) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = song_page(bytes);
    tavro_core::base::JsonLimits limits;
    if (as_listing) {
      limits.pick = {{"subsonic-response",
                      {{"status", {}},
                       {"searchResult3",
                        {{"song", {{"id", {}}, {"path", {}}, {"title", {}}, {"artist", {}}, {"album", {}},
                                   {"track", {}}, {"year", {}}, {"size", {}}, {"suffix", {}}, {"duration", {}}}}}}}}};
    }
    const auto start = std::chrono::steady_clock::now();
    auto parsed = tavro_core::base::parse_described(text, limits);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!parsed) std::fprintf(stderr, "bench_json_parse: %s\n", parsed.error().c_str());
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const Measured m{secs, static_cast<double>(u.ru_maxrss) / 1024.0};
    (void)!::write(fds[1], &m, sizeof m);
    ::_exit(parsed ? 0 : 1);
  }
  ::close(fds[1]);
  Measured m;
  if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return m;
}

void run(benchmark::State& state, bool as_listing) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  Measured m;
  for (auto _ : state) {
    m = in_child(mib * 1024 * 1024, as_listing);
    state.SetIterationTime(m.seconds);
  }
  state.counters["parse_s"] = m.seconds;
  state.counters["peak_MB"] = m.peak_mb;
  std::printf("%s %zu MiB: parse %.3f s, peak %.0f MB\n", as_listing ? "listing" : "tree", mib, m.seconds, m.peak_mb);
}

void BM_ParseTree(benchmark::State& state) { run(state, false); }
void BM_ParseListing(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_ParseTree)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ParseListing)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
