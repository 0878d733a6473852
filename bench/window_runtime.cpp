// The window's runtime under Xvfb: start-up stages, atlas builds, an idle
// window's frames and CPU, and one frame of a long clipped list.
//
//   xvfb-run -a -s "-screen 0 1280x800x24" build/release/bench/bench_window_runtime

#include "allocations.h"
#include "gui/app/app.h"
#include "gui/messages/message.h"
#include "gui/runtime/fonts.h"
#include "gui/runtime/ui.h"
#include "gui/runtime/ui_state.h"
#include "gui/window/runtime.h"
#include "process_stats.h"

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using tavro::gui::App;
using tavro::gui::Ui;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Shared by main and the view callback: main sets `rows` and `measure`, and the view writes back
// the two figures, overwriting them on each measured frame.
struct ListProbe {
  std::size_t rows = 0;
  double view_ms = 0.0;
  std::uint64_t allocations = 0;
  bool measure = false;
};

// The clipper hands out just the index ranges in sight, so the loop's work follows the height of
// the child window, not `rows`. That is why main can compare 1,000 rows with 100,000.
void list_view(ListProbe& probe, Ui& ui) {
  const std::uint64_t a0 = bench::allocation_count();
  const double t0 = bench::thread_cpu_ms();
  ImGui::BeginChild("list", ImVec2(0, 0));
  ImGuiListClipper clipper;
  // Giving the row height up front spares the clipper from measuring a first row. It also sets the
  // scroll extent: 1,000 rows make 26,000 pixels.
  clipper.Begin(static_cast<int>(probe.rows), 26.0f);
  char label[64];
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      // The index keeps the ImGui IDs of rows apart, since all of them pass the same "row" name.
      ImGui::PushID(i);
      // Row 1000 reads "Artist 23 - Title of the song 1000". The longest label here, for row
      // 99999, stays well within the 64 bytes.
      std::snprintf(label, sizeof label, "Artist %d - Title of the song %d", i % 977, i);
      ui.text("row", label);
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  // Stays off during the warm-up steps, so their costs never reach the probe.
  if (probe.measure) {
    probe.view_ms = bench::thread_cpu_ms() - t0;
    probe.allocations = bench::allocation_count() - a0;
  }
}

}  // namespace

int main() {
  // Read before anything else, so that the figure holds no work of main itself.
  const double at_main = since_process_start_ms();
  std::printf("window runtime (load %s)\n", bench::load().c_str());

  // Start-up stages.
  const auto t0 = Clock::now();
  auto opened = tavro::gui::Runtime::open(tavro::gui::make_app({}, {}));
  if (!opened) {
    std::fprintf(stderr, "cannot open the window: %s\n", opened.error().c_str());
    return 1;
  }
  auto& rt = **opened;
  rt.step();
  const double first_frame = ms(Clock::now() - t0);
  const auto& tm = rt.timings();
  std::printf("start: process start -> main %.1f ms; -> window and GL context %.1f ms; start atlas %.1f ms; "
              "first frame presented %.1f ms after main (runtime's share)\n",
              at_main, tm.window_ms, tm.start_atlas_ms, first_frame);
  rt.settle_fonts();

  // Full atlas builds.
  const auto files = tavro::gui::find_font_files();
  for (float scale : {1.0f, 2.5f}) {
    const auto b0 = Clock::now();
    auto build = tavro::gui::build_fonts(files, tavro::gui::base_glyphs(), scale, 1);
    // Taken before the pixels are fetched below, which serves only to learn the texture's size.
    const double built = ms(Clock::now() - b0);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    build->atlas->GetTexDataAsAlpha8(&px, &w, &h);
    std::printf("full atlas at zoom %.1f: %.0f ms off the window thread, %d x %d one-channel texture\n", scale, built,
                w, h);
  }

  // Idle: ten seconds in SDL_WaitEvent with nothing changing.
  {
    const auto sender = rt.sender();
    std::atomic<std::uint64_t> frames{0};
    double cpu = 0.0;
    // run() holds the main thread, so a second thread does the timing: one second to settle, ten
    // seconds counted, then the message that ends run().
    std::thread clock([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::uint64_t f0 = rt.frames_drawn();
      const double c0 = cpu_seconds();
      std::this_thread::sleep_for(std::chrono::seconds(10));
      frames = rt.frames_drawn() - f0;
      // Read before the close is sent, so the cost of closing stays out of the idle figure.
      cpu = cpu_seconds() - c0;
      sender.send(tavro::gui::msg::CloseRequested{});
    });
    rt.run();
    // `cpu` is a plain double written by the other thread; the join is what makes reading it below
    // valid.
    clock.join();
    // For example, 0.05 s of CPU over the ten seconds prints as 0.50 %.
    std::printf("idle 10 s: %llu frames drawn, CPU %.2f %% of one core\n",
                static_cast<unsigned long long>(frames.load()), cpu / 10.0 * 100.0);
  }
  // Ends the first window before the next ones open; `rt` refers into it and must not be used from
  // here on.
  opened->reset();

  // One frame of a long clipped list.
  for (std::size_t rows : {std::size_t{1000}, std::size_t{100000}}) {
    // Declared before `list`, whose view holds a reference to it, so it is destroyed after the
    // runtime.
    ListProbe probe;
    probe.rows = rows;
    auto list = tavro::gui::Runtime::open(tavro::gui::make_app({}, {}),
                                          tavro::gui::RuntimeOptions{[&probe](const App&, Ui& ui) { list_view(probe, ui); }, false});
    if (!list) return 1;
    for (int i = 0; i < 3; ++i) (*list)->step();
    (*list)->settle_fonts();
    for (int i = 0; i < 3; ++i) (*list)->step();
    probe.measure = true;
    double best = 1e9;
    std::uint64_t allocations = 0;
    for (int i = 0; i < 20; ++i) {
      (*list)->step();
      // The lowest time is kept because other load on the machine can only add to it; the
      // allocation count is simply that of the last step.
      if (probe.view_ms < best) best = probe.view_ms;
      allocations = probe.allocations;
    }
    std::printf("clipped list of %zu rows: view CPU %.3f ms a frame (best of 20), %llu allocations in the view\n",
                rows, best, static_cast<unsigned long long>(allocations));
  }
  return 0;
}
