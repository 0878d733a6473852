// Opening library.db: a new file (all migrations) and an existing current
// one (set-up only).

#include "library/db.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path scratch_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BM_OpenNewDatabase(benchmark::State& state) {
  const auto folder = scratch_folder();
  int n = 0;
  for (auto _ : state) {
    const auto path = folder / ("library-" + std::to_string(n++) + ".db");
    auto opened = tavro_core::library::open_db(path);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_OpenNewDatabase)->Unit(benchmark::kMillisecond);

void BM_OpenCurrentDatabase(benchmark::State& state) {
  const auto folder = scratch_folder();
  const auto path = folder / "library.db";
  { auto first = tavro_core::library::open_db(path); }
  for (auto _ : state) {
    auto opened = tavro_core::library::open_db(path);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_OpenCurrentDatabase)->Unit(benchmark::kMillisecond);

}  // namespace
