// Parsing a server's answer of 1, 16 and 64 MiB: a song page of the size
// asked for, read whole as a tree and as the song listing reads it (only
// the members it uses); and two hostile 60 MB pages (arrays nested 30
// million deep, a flat array of 30 million numbers) under the remote
// client's limits (512 deep, 96 MiB kept). Each parse runs in a child
// process of its own, so the peak resident size reported is that parse's
// alone (the text included).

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

enum class Shape { Tree, Listing, Nested, Flat };

std::string hostile(Shape shape) {
  constexpr std::size_t bytes = 60'000'000;
  std::string inner;
  if (shape == Shape::Nested) {
    inner = std::string(bytes / 2, '[') + std::string(bytes / 2, ']');
  } else {
    inner.assign(bytes + 1, ',');
    for (std::size_t i = 1; i < inner.size(); i += 2) inner[i] = '0';
    inner.front() = '[';
    inner.back() = ']';
  }
  return R"({"subsonic-response":{"status":"ok","searchResult3":{"song":)" + inner + "}}}";
}

// Builds the text and parses it in a child; the child's peak is read from
// its own usage once the parse is done.
Measured in_child(std::size_t bytes, Shape shape) {
  const bool as_listing = shape != Shape::Tree;
  const bool is_hostile = shape == Shape::Nested || shape == Shape::Flat;
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = is_hostile ? hostile(shape) : song_page(bytes);
    tavro_core::base::JsonLimits limits;
    if (as_listing) {
      limits.pick = {{"subsonic-response",
                      {{"status", {}},
                       {"searchResult3",
                        {{"song", {{"id", {}}, {"path", {}}, {"title", {}}, {"artist", {}}, {"album", {}},
                                   {"track", {}}, {"year", {}}, {"size", {}}, {"suffix", {}}, {"duration", {}}}}}}}}};
    }
    if (is_hostile) limits.max_bytes = 96ull * 1024 * 1024;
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

const char* name_of(Shape shape) {
  switch (shape) {
    case Shape::Tree: return "tree";
    case Shape::Listing: return "listing";
    case Shape::Nested: return "hostile nested";
    case Shape::Flat: return "hostile flat";
  }
  return "";
}

void run(benchmark::State& state, Shape shape) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  Measured m;
  for (auto _ : state) {
    m = in_child(mib * 1024 * 1024, shape);
    state.SetIterationTime(m.seconds);
  }
  state.counters["parse_s"] = m.seconds;
  state.counters["peak_MB"] = m.peak_mb;
  std::printf("%s %zu MiB: parse %.3f s, peak %.0f MB\n", name_of(shape), mib, m.seconds, m.peak_mb);
}

void BM_ParseTree(benchmark::State& state) { run(state, Shape::Tree); }
void BM_ParseListing(benchmark::State& state) { run(state, Shape::Listing); }
void BM_ParseHostileNested(benchmark::State& state) { run(state, Shape::Nested); }
void BM_ParseHostileFlat(benchmark::State& state) { run(state, Shape::Flat); }

BENCHMARK(BM_ParseTree)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ParseListing)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ParseHostileNested)->Arg(57)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ParseHostileFlat)->Arg(57)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
