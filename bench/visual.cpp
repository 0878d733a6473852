// One visual frame of the visualiser: the feed from a full audio tap plus
// the draw of the picture as shapes on a 1000 × 160 canvas, style by style
// (the spectrum styles at their band counts, the scope styles with four
// blocks in their history). The figures are CPU time per frame and heap
// allocations per frame once warm (the target is 0).

#include "allocations.h"
#include "engine/tap.h"
#include "gui/visual/draw.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <vector>

namespace {

namespace visual = tavro::gui::visual;

tavro_core::engine::Tap& music_tap() {
  static tavro_core::engine::Tap tap;
  static const bool filled = [] {
    tavro_core::engine::Tap& t = tap;
    t.reset(44100);
    std::vector<float> block;
    constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
    for (std::size_t i = 0; i < tavro_core::engine::Tap::kFrames; ++i) {
      const float s = static_cast<float>(i) / 44100.0f;
      block.push_back(0.5f * std::sin(two_pi * 220.0f * s) + 0.2f * std::sin(two_pi * 1500.0f * s));
      block.push_back(0.4f * std::sin(two_pi * 330.0f * s) + 0.2f * std::sin(two_pi * 3000.0f * s));
    }
    t.write(block, 2);
    t.set_played(tavro_core::engine::Tap::kFrames);
    return true;
  }();
  (void)filled;
  return tap;
}

void frame(benchmark::State& state, visual::Family family) {
  const auto style = static_cast<std::uint8_t>(state.range(0));
  visual::VisualState vs;
  vs.family = family;
  // Cycle up to the style, as the window would.
  for (std::uint8_t s = 0; s < style; ++s) visual::cycle_style(vs);
  vs.style_changed_at.reset();
  visual::Shapes shapes;
  const auto& tap = music_tap();
  // Warm: every history full, every buffer at its size.
  for (int i = 0; i < 300; ++i) {
    visual::feed(vs, tap);
    visual::draw(vs, tavro::gui::palette::accent, tavro::gui::Size{1000, 160}, visual::Clock::now(), shapes);
  }
  const std::uint64_t a0 = bench::allocation_count();
  for (auto _ : state) {
    visual::feed(vs, tap);
    visual::draw(vs, tavro::gui::palette::accent, tavro::gui::Size{1000, 160}, visual::Clock::now(), shapes);
    benchmark::DoNotOptimize(shapes.items.data());
  }
  const std::uint64_t allocations = bench::allocation_count() - a0;
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["shapes"] = static_cast<double>(shapes.items.size());
  state.counters["bands"] = static_cast<double>(vs.analyser.bars.size());
  state.counters["blocks"] = static_cast<double>(vs.scope_history.size());
  state.SetLabel(std::string(visual::style_caption(family, style)));
}

void BM_SpectrumFrame(benchmark::State& state) { frame(state, visual::Family::Spectrum); }
void BM_ScopeFrame(benchmark::State& state) { frame(state, visual::Family::Scope); }

BENCHMARK(BM_SpectrumFrame)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ScopeFrame)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace
