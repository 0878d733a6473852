// LRC lyrics against the targets: parsing a 512 KiB file under 5 ms, and
// each current-line search under 1 µs (10,000 positions over the song).
// The file is generated: timed lines of a few words with word time tags,
// some with two time tags, metadata at the top, until it holds 512 KiB.

#include "lyrics/lyrics.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

namespace {

namespace lyrics = tavro_core::lyrics;

std::string make_lrc() {
  std::string out = "[ar:Some Artist]\n[ti:A Long Song]\n[offset:+120]\n";
  std::mt19937 rng(3);
  std::int64_t ms = 0;
  int n = 0;
  while (out.size() < 512 * 1024 - 80) {
    ms += 1500 + static_cast<std::int64_t>(rng() % 2500);
    const auto tag = [](std::int64_t t) { return fmt::format("[{:02}:{:02}.{:02}]", t / 60000, t / 1000 % 60, t / 10 % 100); };
    std::string line = tag(ms);
    if (n % 7 == 0) line += tag(ms + 600000);
    line += fmt::format("Line {} of the song <{:02}:{:02}.{:02}>with words", n, ms / 60000, ms / 1000 % 60, 0);
    out += line + "\r\n";
    ++n;
  }
  out.resize(512 * 1024, '\n');
  return out;
}

const std::string& lrc() {
  static const std::string text = make_lrc();
  return text;
}

void BM_Parse512KiB(benchmark::State& state) {
  const std::string& text = lrc();
  std::size_t lines = 0;
  for (auto _ : state) {
    const lyrics::Lyrics parsed = lyrics::parse_lrc(text, "file");
    lines = parsed.lines.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LineAt(benchmark::State& state) {
  const lyrics::Lyrics parsed = lyrics::parse_lrc(lrc(), "file");
  const std::int64_t end = *parsed.lines.back().time_ms + 5000;
  std::vector<std::int64_t> positions;
  for (int i = 0; i < 10'000; ++i) positions.push_back(end * i / 10'000);
  for (auto _ : state) {
    for (const std::int64_t p : positions) benchmark::DoNotOptimize(parsed.line_at(p, -250));
  }
  // Searches, not passes over the 10,000 positions: the time per search is
  // the inverse of items_per_second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000);
}

}  // namespace

BENCHMARK(BM_Parse512KiB)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_LineAt)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
