// The window's long lists under Xvfb: the CPU of a frame (thread CPU around
// one step, a harmless message forcing each frame; median and worst) and its
// heap allocations (the window thread's), for the queue pane of 10,000 entries, the Browse tab on a
// folder of 20,000 entries and the Library tab's Tracks view on a large
// library, each scrolled to the middle; then the time of one search
// keystroke and of a star toggle on the Tracks view, both through
// gui::update.
//
// Run through bench/window_panes.sh, which makes the library and the folder.
//
//   bench_window_panes <folder to browse>

#include "allocations.h"
#include "gui/app/app.h"
#include "gui/app/browse.h"
#include "gui/app/library_pane.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "gui/runtime/ui_state.h"
#include "gui/views/queue_pane.h"
#include "gui/views/view.h"
#include "gui/window/boot.h"
#include "gui/window/runtime.h"
#include "process_stats.h"
#include "window_boot.h"

#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace gui = tavro::gui;
using Clock = std::chrono::steady_clock;

// TAVRO_BENCH_FRAMES=<n> times n frames a case instead (for a profile).
int frame_count() {
  const char* n = std::getenv("TAVRO_BENCH_FRAMES");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 200;
}

// TAVRO_BENCH_CASE=<start of a case's name> times that case's frames only
// (for a profile of one pane); the others are still set up.
bool case_wanted(const char* name) {
  const char* only = std::getenv("TAVRO_BENCH_CASE");
  return !only || std::string_view(name).starts_with(only);
}

// TAVRO_BENCH_SEARCH_ONLY=<n> runs only the search keystrokes, n rounds of
// them (for a profile); 0 runs every case once.
int search_rounds() {
  const char* n = std::getenv("TAVRO_BENCH_SEARCH_ONLY");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// With TAVRO_BENCH_SHOTS=<folder>, the next frame as <folder>/<name>.ppm, to
// see what was measured.
void shot(gui::Runtime& rt, const char* name) {
  const char* dir = std::getenv("TAVRO_BENCH_SHOTS");
  if (!dir) return;
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(rt.window(), &w, &h);
  rt.capture_next_frame(true);
  rt.sender().send(gui::msg::Ignore{});
  rt.step();
  rt.capture_next_frame(false);
  const auto& px = rt.pixels();
  if (w <= 0 || h <= 0 || px.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) return;
  std::ofstream out(std::filesystem::path(dir) / (std::string(name) + ".ppm"), std::ios::binary);
  out << "P6\n" << w << " " << h << "\n255\n";
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * static_cast<std::size_t>(h); ++i) out.write(reinterpret_cast<const char*>(&px[i * 4]), 3);
}

// Thread CPU of the last frame's view (gui::view, drawn through the bench's
// own view function): the rest of a frame is ImGui's, the GL driver's and
// the present.
double g_view_ms = 0.0;
std::uint64_t g_view_allocations = 0;  // the heap allocations of the view alone

void timed_view(const gui::App& app, gui::Ui& ui) {
  const std::uint64_t a0 = bench::thread_allocation_count();
  const double t0 = bench::thread_cpu_ms();
  gui::view(app, ui);
  g_view_ms = bench::thread_cpu_ms() - t0;
  g_view_allocations = bench::thread_allocation_count() - a0;
}

// Settles the pane (fonts, scroll, answers), then times its frames.
void frames(gui::Runtime& rt, const char* name, double target_ms, const float& scroll_y) {
  if (!case_wanted(name)) return;
  const gui::GuiSender sender = rt.sender();
  for (int i = 0; i < 10; ++i) {
    sender.send(gui::msg::Ignore{});
    rt.step();
  }
  rt.settle_fonts();
  for (int i = 0; i < 10; ++i) {
    sender.send(gui::msg::Ignore{});
    rt.step();
  }
  std::vector<double> cpu;
  std::vector<double> view;
  std::vector<double> view_allocations;
  std::vector<double> allocations;
  std::vector<double> vertices;
  std::vector<double> lists;
  std::vector<double> commands;
  std::vector<double> calls;
  std::vector<double> triangles;
  const int count = frame_count();
  cpu.reserve(static_cast<std::size_t>(count));
  view.reserve(static_cast<std::size_t>(count));
  allocations.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    sender.send(gui::msg::Ignore{});
    const std::uint64_t a0 = bench::thread_allocation_count();
    const double t0 = bench::thread_cpu_ms();
    rt.step();
    cpu.push_back(bench::thread_cpu_ms() - t0);
    view.push_back(g_view_ms);
    view_allocations.push_back(static_cast<double>(g_view_allocations));
    allocations.push_back(static_cast<double>(bench::thread_allocation_count() - a0));
    vertices.push_back(static_cast<double>(ImGui::GetIO().MetricsRenderVertices));
    const ImDrawData* data = ImGui::GetDrawData();
    lists.push_back(data ? static_cast<double>(data->CmdListsCount) : 0.0);
    double n = 0.0;
    for (int l = 0; data && l < data->CmdListsCount; ++l) n += static_cast<double>(data->CmdLists[l]->CmdBuffer.Size);
    commands.push_back(n);
    calls.push_back(static_cast<double>(rt.draw_calls()));
    triangles.push_back(static_cast<double>(rt.triangles()));
  }
  std::printf("%-44s CPU a frame: median %.3f ms, worst %.3f ms (target under %.0f); allocations a frame: median %.0f, "
              "most %.0f (load %s)\n",
              name, median(cpu), *std::max_element(cpu.begin(), cpu.end()), target_ms, median(allocations),
              *std::max_element(allocations.begin(), allocations.end()), bench::load().c_str());
  std::printf("  of which the view: median %.3f ms, worst %.3f ms, allocations median %.0f, most %.0f; best frame "
              "%.3f ms\n",
              median(view), *std::max_element(view.begin(), view.end()), median(view_allocations),
              *std::max_element(view_allocations.begin(), view_allocations.end()),
              *std::min_element(cpu.begin(), cpu.end()));
  std::printf("  measured at scroll offset %.0f (the pane's own report); vertices a frame: median %.0f; draw lists "
              "%.0f, their draw commands %.0f; sent as %.0f draw calls of %.0f triangles\n",
              scroll_y, median(vertices), median(lists), median(commands), median(calls), median(triangles));
  std::fflush(stdout);
}

// One message through gui::update, its task run; wall and thread CPU.
template <typename M, typename Each>
void timed_update(gui::Runtime& rt, const char* name, double target_ms, const std::vector<M>& messages, Each each) {
  std::vector<double> wall, cpu;
  for (const M& m : messages) {
    const auto w0 = Clock::now();
    const double c0 = bench::thread_cpu_ms();
    gui::Task task = gui::update(rt.app(), gui::Message(M(m)));
    cpu.push_back(bench::thread_cpu_ms() - c0);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - w0).count());
    each(m, wall.back());
    rt.perform(std::move(task));
    rt.step();
  }
  std::printf("%-44s update: median %.2f ms, worst %.2f ms wall (target under %.0f), median %.2f ms CPU; %zu runs "
              "(load %s)\n",
              name, median(wall), *std::max_element(wall.begin(), wall.end()), target_ms, median(cpu), messages.size(),
              bench::load().c_str());
  std::fflush(stdout);
}

}  // namespace

namespace bench {
int window_work(const std::filesystem::path& folder);  // window_work.cpp
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--work") return bench::window_work(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_window_panes <folder to browse>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::printf("window panes (load %s)\n", bench::load().c_str());

  auto window = bench::open_booted_window(gui::RuntimeOptions{timed_view, false});
  if (!window) return 1;
  gui::Runtime& rt = *window;
  gui::App& app = rt.app();
  // A music folder, so that the tabs show their lists rather than the
  // welcome; set here, not in the settings, so that nothing scans it.
  app.prefs.roots = {folder};
  const int rounds = search_rounds();

  // The window with an empty queue and nothing to browse: what any frame
  // costs under this renderer, the floor of the figures below.
  if (rounds == 0) {
    app.side_tab = gui::SideTab::Browse;
    frames(rt, "empty queue, nothing to browse (the floor)", 1.0, app.queue_pane.scroll_y);
    shot(rt, "empty");
  }

  // The queue pane of 10,000 entries, scrolled to the middle; the Browse tab
  // beside it shows nothing.
  if (rounds == 0) {
    std::vector<std::filesystem::path> paths;
    paths.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
      paths.push_back(folder.parent_path() / ("queue/Artist " + std::to_string(i % 311)) /
                      ("Album " + std::to_string(i % 977)) / (std::to_string(i) + " - Title of the song.flac"));
    }
    app.player->insert_paths(paths, std::nullopt, false);
    app.side_tab = gui::SideTab::Browse;
    rt.sender().send(gui::msg::Ignore{});
    rt.step();
    rt.step();
    rt.ui().scroll_request = std::make_pair(std::string("queue-list"), 5000.0f * gui::queue_pane::kRowHeight);
    rt.sender().send(gui::msg::Ignore{});
    rt.step();
    std::printf("queue: %zu rows\n", app.queue_pane.listing.rows.size());
    frames(rt, "queue pane, 10,000 entries, middle", 1.0, app.queue_pane.scroll_y);
    shot(rt, "queue");
    rt.ui().scroll_request = std::make_pair(std::string("queue-list"), 0.0f);
  }

  // The Browse tab on a folder of 20,000 entries, scrolled to the middle.
  if (rounds == 0) {
    const std::vector<std::filesystem::path> roots{folder};
    app.browser = gui::browse::go_to(roots, folder);
    app.side_tab = gui::SideTab::Browse;
    const float middle = 10000.0f * gui::kBrowseRowHeight;
    // As for the Tracks view below: ask until the pane reports the offset.
    for (int i = 0; i < 50 && app.browser.scroll_y < middle / 2.0f; ++i) {
      rt.ui().scroll_request = std::make_pair(std::string("browse-list"), middle);
      rt.sender().send(gui::msg::Ignore{});
      rt.step();
    }
    std::printf("browse: %zu rows\n", app.browser.rows.size());
    frames(rt, "Browse tab, 20,000 entries, middle", 1.0, app.browser.scroll_y);
    shot(rt, "browse");
  }

  // The Library tab, Tracks view, scrolled to the middle.
  {
    app.side_tab = gui::SideTab::Library;
    rt.perform(gui::update(app, gui::Message(gui::msg::LibraryTabSelected{
                                    std::make_shared<const gui::LibraryView>(gui::LibraryView{gui::lib::Tracks{}})})));
    rt.step();
    const float middle = static_cast<float>(app.library_pane.rows.size() / 2) * gui::library_pane::kRowHeight;
    // The list's height is known to the scroll area a frame late: ask until
    // the pane reports the offset.
    for (int i = 0; i < 50 && app.library_pane.scroll_y < middle / 2.0f; ++i) {
      rt.ui().scroll_request = std::make_pair(std::string("library-list"), middle);
      rt.sender().send(gui::msg::Ignore{});
      rt.step();
    }
    std::printf("library: %llu tracks, Tracks view of %zu rows\n",
                static_cast<unsigned long long>(app.library_pane.stats.tracks), app.library_pane.rows.size());
    if (rounds == 0) {
      frames(rt, "Library tab, Tracks view, middle", 2.0, app.library_pane.scroll_y);
      shot(rt, "library");
    }

    // As the window does after a scan's result or a source change: what
    // search reads is made off the window thread before the first key.
    for (auto& effect : gui::library_pane::prepare_search(app.library_pane).effects) {
      if (auto* job = std::get_if<gui::Job>(&effect)) (void)job->run();
    }

    // Search keystrokes: a word and then a second one typed letter by
    // letter, as a user does, over the generated library's vocabulary.
    std::vector<gui::msg::LibrarySearchChanged> keys;
    for (const char* text : {"g", "gr", "gra", "grad", "gradr", "gradra", "gradra ", "gradra l", "gradra lo",
                             "gradra lov", "k", "ke", "kea", "kean", "se", "sen", "senv", "senve", "senvel", "senvelf"}) {
      keys.push_back(gui::msg::LibrarySearchChanged{text});
    }
    for (int round = 0; round < std::max(rounds, 1); ++round) {
      timed_update(rt, "Library search keystroke", 20.0, keys, [&app](const gui::msg::LibrarySearchChanged& m, double wall) {
        std::printf("  \"%s\": %.2f ms, %zu rows\n", m.text.c_str(), wall, app.library_pane.rows.size());
      });
    }
    rt.perform(gui::update(app, gui::Message(gui::msg::LibrarySearchChanged{""})));
    rt.step();
    if (rounds > 0) {
      std::fflush(stdout);
      std::quick_exit(0);
    }

    // Star toggles on the middle track of the Tracks view (twice each: the
    // library is left as it was).
    if (app.library_pane.rows.size() < 10) return 1;
    std::vector<gui::msg::ToggleStar> stars;
    const std::size_t mid = app.library_pane.rows.size() / 2;
    for (int i = 0; i < 10; ++i) {
      const auto track = gui::library_pane::row_track(app.library_pane, app.library_pane.rows[mid + static_cast<std::size_t>(i / 2)]);
      stars.push_back(gui::msg::ToggleStar{std::make_shared<const gui::StarTarget>(
          gui::StarTarget{gui::LibraryKey{gui::lib::Track{track.path}}})});
    }
    timed_update(rt, "Library star toggle and reload, Tracks view", 30.0, stars,
                 [&app](const gui::msg::ToggleStar&, double) {
                   if (app.status_text) std::printf("  status: %s\n", app.status_text->c_str());
                   app.status_text.reset();
                 });
  }

  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(0);
}
