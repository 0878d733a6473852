// The window's frames while long work runs for it: a dropped folder of
// 10,000 tagged files expanded and queued (the walk, the insert into the
// player, every tag read answered), then the same folder queued again with
// the Browse tab's "+ Queue all" and played with Shift+Enter. Frames are
// paced as the window paces them (about 60 a second, a harmless message
// forcing each, each taking what waits for at most the loop's drain time,
// as the loop does); the wall time of every frame from the drop until the last
// tag has arrived, median and worst, and the window thread's CPU time a
// frame (what the frame cost itself on a loaded machine). The session is
// saved to $XDG_STATE_HOME/state.toml after each change, as the window
// saves it.
//
// Run through bench/window_work.sh, which makes the folder and the library.
//
//   bench_window_panes --work <folder of tagged files>

#include "gui/app/app.h"
#include "gui/app/browse.h"
#include "gui/messages/message.h"
#include "gui/window/boot.h"
#include "gui/window/runtime.h"
#include "window_boot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace {

namespace gui = tavro::gui;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The calling thread's CPU time: a frame's own work, apart from the time the
// machine's other load took from it.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::size_t queued(gui::App& app) { return app.player ? app.player->queue().entries.size() : 0; }

// Steps frames about 16.7 ms apart from `start` until `done` holds for ten
// frames in a row or a minute has passed; prints the frames' wall times.
template <typename Done>
bool paced_frames(gui::Runtime& rt, const char* name, double target_ms, Done done) {
  const gui::GuiSender sender = rt.sender();
  std::vector<double> wall;
  std::vector<double> cpu;
  const auto start = Clock::now();
  int settled = 0;
  double worst_at = 0.0;
  std::vector<std::string> slow;
  while (settled < 10 && ms_since(start) < 60'000.0) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    sender.send(gui::msg::Ignore{});
    rt.step(true);  // the loop's frame: a drain of at most its time limit, then the frame
    wall.push_back(ms_since(t0));
    cpu.push_back(thread_cpu_ms() - c0);
    if (wall.back() >= *std::max_element(wall.begin(), wall.end())) worst_at = ms_since(start);
    if (wall.back() > target_ms) {
      slow.push_back("  over: " + std::to_string(static_cast<int>(wall.back())) + " ms (cpu " +
                     std::to_string(static_cast<int>(cpu.back())) + " ms) at " +
                     std::to_string(static_cast<int>(ms_since(start))) + " ms, " + std::to_string(queued(rt.app())) +
                     " queued, " + std::to_string(rt.app().tags.size()) + " tagged\n");
    }
    settled = done() ? settled + 1 : 0;
    const auto next = t0 + std::chrono::microseconds(16'667);
    if (Clock::now() < next) std::this_thread::sleep_until(next);
  }
  const double total = ms_since(start);
  std::vector<double> sorted = wall;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t over = static_cast<std::size_t>(
      std::count_if(sorted.begin(), sorted.end(), [&](double w) { return w > target_ms; }));
  std::printf("%-44s frames: %zu in %.0f ms; wall a frame: median %.2f ms, p99 %.2f ms, worst %.2f ms at %.0f ms "
              "(target under %.0f, %zu over) (load %s)\n",
              name, sorted.size(), total, sorted[sorted.size() / 2], sorted[sorted.size() * 99 / 100], sorted.back(),
              worst_at, target_ms, over, load().c_str());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%-44s window thread's cpu a frame: median %.2f ms, p99 %.2f ms, worst %.2f ms\n", "", cpu[cpu.size() / 2],
              cpu[cpu.size() * 99 / 100], cpu.back());
  for (const auto& line : slow) std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return settled >= 10;
}

// Every queued path has its tags (or the answer that there are none).
bool tags_in(gui::App& app) {
  if (!app.player) return false;
  for (const auto& e : app.player->queue().entries) {
    if (!app.tags.contains(e.path)) return false;
  }
  return true;
}

void clear(gui::Runtime& rt) {
  rt.sender().send(gui::msg::ClearQueue{});
  rt.step();
  rt.app().tags.clear();
  rt.app().tags_asked.clear();
}

}  // namespace

int window_work(const fs::path& folder) {
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file() ? 1 : 0;
  std::printf("window work: %zu files in the folder (load %s on %u cores)\n", files, load().c_str(),
              std::thread::hardware_concurrency());

  // Every queue change sends the session to the saver, as in the program.
  gui::LaunchRecord launch;
  if (const char* state = std::getenv("XDG_STATE_HOME")) launch.state_path = fs::path(state) / "state.toml";
  auto window = open_booted_window({}, std::move(launch));
  if (!window) return 1;
  gui::Runtime& rt = *window;
  gui::App& app = rt.app();
  app.prefs.roots = {folder.parent_path()};
  rt.settle_fonts();
  for (int i = 0; i < 10; ++i) {
    rt.sender().send(gui::msg::Ignore{});
    rt.step();
  }
  // Nothing heard: the first file starts playing with the drop.
  app.player->engine().set_volume(0.0f);

  // A folder dropped on the window.
  rt.sender().send(gui::msg::FilesDropped{folder});
  bool ok = paced_frames(rt, "dropped folder, expanded and queued", 50.0,
                         [&] { return queued(app) >= files && tags_in(app); });
  std::printf("  queued %zu of %zu, tags of %zu\n", queued(app), files, app.tags.size());
  clear(rt);

  // The Browse tab on the folder's parent: "+ Queue all" of the folder.
  app.side_tab = gui::SideTab::Browse;
  app.browser = gui::browse::go_to(app.prefs.roots, folder.parent_path());
  rt.sender().send(gui::msg::BrowseQueueAll{folder});
  ok = paced_frames(rt, "Browse \"+ Queue all\" of the folder", 50.0,
                    [&] { return queued(app) >= files && tags_in(app); }) && ok;
  std::printf("  queued %zu of %zu\n", queued(app), files);
  clear(rt);

  // Shift+Enter on the folder's row.
  for (std::size_t i = 0; i < app.browser.rows.size(); ++i) {
    if (app.browser.rows[i].path == folder) app.browser.cursor = i;
  }
  app.keyboard_focus = gui::KeyboardFocus::Browser;
  rt.sender().send(gui::msg::KeyPressed{6, 0, {}});
  ok = paced_frames(rt, "Browse Shift+Enter on the folder", 50.0,
                    [&] { return queued(app) >= files && tags_in(app); }) && ok;
  std::printf("  queued %zu of %zu, playing: %s\n", queued(app), files,
              app.player->queue().current ? "yes" : "no");

  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(ok ? 0 : 1);
}

}  // namespace bench
