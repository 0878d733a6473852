// Folding and cutting names into words over a library-sized list of names:
// every sorted list folds all of its names, so this is the cost of a sort key.
// Each run goes through 100,000 generated names (mostly ASCII, some accented
// Latin, some Greek, Cyrillic and CJK) and reports names per second.

#include "library/db/fold.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

using tavro_core::library::query::fold_key;
using tavro_core::library::query::tokenize;

constexpr std::size_t kNames = 100'000;

const std::vector<std::string> kAscii = {
    "The", "Night", "Blue", "river", "STATIC", "Echoes", "of", "Glass", "Orchard", "Live", "at", "the",
    "Hall", "(Remastered)", "Vol.", "2", "feat.", "Nova", "AC/DC", "Drift", "Sunday", "Morning", "Part", "III",
};
const std::vector<std::string> kLatin = {
    "R\xC3\xB6" "delberg", "\xC3\x81g\xC3\xA6tis", "Stra\xC3\x9F" "e", "\xC5\x92uvre", "Caf\xC3\xA9",
    "Ni\xC3\xB1o", "Fj\xC3\xB8rd", "\xC5\x81\xC3\xB3" "d\xC5\xBA", "D\xC3\xA9j\xC3\xA0", "S\xC3\xA3o",
    "Ch\xC3\xA2teau", "\xC5\xA0" "um",
};
const std::vector<std::string> kOther = {
    "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",          // Greek
    "\xCE\x9D\xCF\x8D\xCF\x87\xCF\x84\xCE\xB1",                  // Greek
    "\xD0\x97\xD0\xB2\xD0\xB5\xD0\xB7\xD0\xB4\xD0\xB0",          // Cyrillic
    "\xD0\x9D\xD0\x9E\xD0\xA7\xD0\xAC",                          // Cyrillic capitals
    "\xE6\x9D\xB1\xE4\xBA\xAC",                                  // CJK
    "\xE5\xA4\x9C\xE6\x98\x8E\xE3\x81\x91",                      // Japanese
    "\xE3\x81\x95\xE3\x81\x8F\xE3\x82\x89",                      // Hiragana
    "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",                      // Hangul
};

// Names of one to four words; about 70% ASCII only, 20% with accented Latin,
// 10% with another script. Fixed seed: every run measures the same names.
std::vector<std::string> make_names(bool ascii_only) {
  std::mt19937 rng(20240506);
  auto pick = [&](const std::vector<std::string>& pool) { return pool[rng() % pool.size()]; };
  std::vector<std::string> names;
  names.reserve(kNames);
  for (std::size_t i = 0; i < kNames; ++i) {
    const unsigned kind = ascii_only ? 0 : rng() % 10;
    const unsigned words = 1 + rng() % 4;
    std::string name;
    for (unsigned w = 0; w < words; ++w) {
      if (w > 0) name += rng() % 8 == 0 ? " - " : " ";
      if (kind == 9 && w == 0) {
        name += pick(kOther);
      } else if (kind >= 7 && w % 2 == 0) {
        name += pick(kLatin);
      } else {
        name += pick(kAscii);
      }
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::size_t total_bytes(const std::vector<std::string>& names) {
  std::size_t bytes = 0;
  for (const auto& n : names) bytes += n.size();
  return bytes;
}

void run_fold(benchmark::State& state, const std::vector<std::string>& names) {
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(fold_key(name));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(names)));
}

void BM_FoldKeyMixed(benchmark::State& state) {
  static const auto names = make_names(false);
  run_fold(state, names);
}

void BM_FoldKeyAsciiOnly(benchmark::State& state) {
  static const auto names = make_names(true);
  run_fold(state, names);
}

void BM_TokenizeMixed(benchmark::State& state) {
  static const auto names = make_names(false);
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(tokenize(name));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(names)));
}

}  // namespace

BENCHMARK(BM_FoldKeyMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldKeyAsciiOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeMixed)->Unit(benchmark::kMillisecond);
