// The window's start on a large library, under Xvfb: the time from process
// start to the first frame with its split (start to main, engine and bridge,
// database open, favourites restore, list load, window and GL, start atlas,
// first frame), resident memory once the lists are loaded, and the CPU of
// 10 s of playing with the visualiser hidden (ticks only).
//
// Run through bench/window_start.sh, which makes the library and the song.

#include "gui/boot.h"
#include "gui/messages/message.h"
#include "gui/runtime.h"
#include "gui/update.h"
#include "process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const double at_main = since_process_start_ms();
  const bool visual = argc == 3 && std::string_view(argv[2]) == "--visual";
  if (argc < 2 || (argc == 3 && !visual) || argc > 3) {
    std::fprintf(stderr, "usage: bench_window_start <song to play> [--visual]\n");
    return 2;
  }
  tavro::gui::LaunchRecord launch;
  launch.files = {argv[1]};
  if (!visual) launch.session.vis_height = 0.0f;  // the visualiser hidden: ticks only
  tavro::gui::Booted booted = tavro::gui::boot(std::move(launch));
  const double at_boot = since_process_start_ms();
  const double rss_lists = rss_mb();
  const auto tracks = static_cast<std::size_t>(booted.app.library_pane.stats.tracks);

  auto runtime = tavro::gui::Runtime::open(std::move(booted.app));
  if (!runtime) {
    std::fprintf(stderr, "bench_window_start: %s\n", runtime.error().c_str());
    return 1;
  }
  (*runtime)->step();
  const double at_frame = since_process_start_ms();
  const auto& rt = (*runtime)->timings();
  const auto& bt = booted.timings;

  std::printf("library: %zu tracks; load average %s", tracks, [] {
    std::ifstream l("/proc/loadavg");
    std::string s;
    std::getline(l, s);
    return (s + "\n");
  }().c_str());
  std::printf("process start to main      %7.1f ms\n", at_main);
  std::printf("start-up (gui::boot)       %7.1f ms\n", bt.total_ms);
  std::printf("  engine and bridge        %7.1f ms\n", bt.engine_ms);
  std::printf("  database open            %7.1f ms\n", bt.db_open_ms);
  std::printf("  favourites restore       %7.1f ms\n", bt.favorites_ms);
  std::printf("  list load                %7.1f ms\n", bt.lists_ms);
  std::printf("runtime: window and GL     %7.1f ms\n", rt.window_ms);
  std::printf("runtime: start atlas       %7.1f ms\n", rt.start_atlas_ms);
  std::printf("first frame after start-up %7.1f ms\n", at_frame - at_boot - rt.window_ms - rt.start_atlas_ms);
  std::printf("process start to 1st frame %7.1f ms (target under 300)\n", at_frame);
  std::printf("resident, lists loaded     %7.1f MB (target under 150)\n", rss_lists);
  std::printf("resident, first frame      %7.1f MB\n", rss_mb());
  std::fflush(stdout);

  // 10 s of playing, the visualiser hidden unless asked for.
  const tavro::gui::GuiSender sender = (*runtime)->sender();
  std::uint64_t visual_frames = 0;
  (*runtime)->observe([&visual_frames](const tavro::gui::Message& m) {
    if (tavro::gui::message_as<tavro::gui::msg::VisualFrame>(m)) ++visual_frames;
  });
  std::thread closer([sender] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    sender.send(tavro::gui::msg::CloseRequested{});
  });
  const double cpu0 = cpu_seconds();
  const auto wall0 = Clock::now();
  const std::uint64_t frames0 = (*runtime)->frames_drawn();
  const std::uint64_t ticks0 = (*runtime)->app().tick_count;
  (*runtime)->run();
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const double cpu = cpu_seconds() - cpu0;
  closer.join();
  std::printf("playing, visualiser %s: %.1f%% of one core over %.1f s (%llu ticks, %llu frames, %llu visual frames)\n",
              visual ? "shown" : "hidden", 100.0 * cpu / wall, wall, static_cast<unsigned long long>((*runtime)->app().tick_count - ticks0),
              static_cast<unsigned long long>((*runtime)->frames_drawn() - frames0),
              static_cast<unsigned long long>(visual_frames));
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(0);
}
