// The window's start on a large library, under Xvfb: the time from process
// start to the first frame with its split (start to main, window and GL,
// engine and bridge, start atlas, first frame; then database open,
// favourites restore, list load), resident memory once the lists are loaded, and the CPU of
// 10 s of playing with the visualiser hidden (ticks only).
//
// Run through bench/window_start.sh, which makes the library and the song.
// For a closer look: TAVRO_BENCH_SETTLE_MS=<ms> goes on drawing that long
// after the lists and takes the resident figures again (work still under way
// at the lists' moment, such as the full font atlas, has ended by then);
// TAVRO_BENCH_SMAPS=<file> writes the process's map (and <file>.malloc,
// malloc_info) at the last of those moments; TAVRO_BENCH_STOP_AT_LISTS ends
// the run there, so that a heap profiler reports what is held then as left.

#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "gui/window/boot.h"
#include "gui/window/runtime.h"
#include "gui/window/window_start.h"
#include "process_stats.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Resident kB by kind (RssAnon, RssFile, RssShmem), as one line.
std::string rss_split() {
  std::ifstream status("/proc/self/status");
  std::string line, out;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0 || line.rfind("RssFile:", 0) == 0 || line.rfind("RssShmem:", 0) == 0) {
      std::size_t i = line.find_first_not_of(" \t", line.find(':') + 1);
      out += (out.empty() ? "" : ", ") + line.substr(0, line.find(':')) + " " + line.substr(i);
    }
  }
  return out;
}

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// Resident kB of each mapped file (anonymous memory as "[anon]", the heap
// as "[heap]"), the largest first: where the resident total goes.
std::vector<std::pair<long, std::string>> resident_by_mapping() {
  std::ifstream smaps("/proc/self/smaps");
  std::map<std::string, long> by;
  std::string line, name;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // address perms offset dev inode [path]
      std::size_t at = 0;
      for (int field = 0; field < 5 && at != std::string::npos; ++field) at = line.find_first_not_of(' ', line.find(' ', at));
      name = at == std::string::npos ? "[anon]" : line.substr(at);
      if (const auto slash = name.rfind('/'); slash != std::string::npos && name[0] == '/') name = name.substr(slash + 1);
    } else if (line.rfind("Rss:", 0) == 0) {
      by[name] += std::stol(line.substr(4));
    }
  }
  std::vector<std::pair<long, std::string>> out;
  for (auto& [n, kb] : by) out.emplace_back(kb, n);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

// Page faults so far: of the calling thread, and of the whole process.
std::pair<long, long> page_faults() {
  rusage self{}, thread{};
  getrusage(RUSAGE_THREAD, &thread);
  getrusage(RUSAGE_SELF, &self);
  return {thread.ru_minflt + thread.ru_majflt, self.ru_minflt + self.ru_majflt};
}

// Microseconds one first touch of a fresh anonymous page costs here, the best
// of three rounds: a virtual machine's can be a hundred times a bare one's,
// and starting a program is mostly such touches.
double fault_cost_us() {
  constexpr std::size_t kBytes = 16u << 20;
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    void* at = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return 0.0;
    auto* bytes = static_cast<volatile char*>(at);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kBytes; i += 4096) bytes[i] = 1;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    munmap(at, kBytes);
    best = std::min(best, us / static_cast<double>(kBytes / 4096));
  }
  return best;
}

// The process's map and malloc's own account, to `to` and `to`.malloc.
void dump_maps(const char* to) {
  std::ifstream from("/proc/self/smaps");
  std::ofstream(to) << from.rdbuf();
  if (FILE* f = std::fopen((std::string(to) + ".malloc").c_str(), "w")) {
    malloc_info(0, f);
    std::fclose(f);
  }
}

// CPU ticks of each thread by its name, threads of one name summed.
std::map<std::string, long> thread_ticks() {
  std::map<std::string, long> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm"), stat(base + "/stat");
    std::string name, text;
    std::getline(comm, name);
    std::getline(stat, text);
    // The fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::size_t at = text.rfind(')');
    if (at == std::string::npos) continue;
    std::vector<std::string> fields;
    std::size_t pos = at + 2;
    while (pos < text.size() && fields.size() < 13) {
      const std::size_t end = text.find(' ', pos);
      fields.push_back(text.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    if (fields.size() < 13) continue;
    // llvmpipe-0 … llvmpipe-7 as one.
    if (const auto dash = name.find("llvmpipe"); dash == 0) name = "llvmpipe-*";
    out[name] += std::stol(fields[11]) + std::stol(fields[12]);
  }
  closedir(dir);
  return out;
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
  // The program's order: the window, the start-up, then the App handed over.
  auto runtime = tavro::gui::Runtime::open_window(tavro::gui::window_start(launch));
  if (!runtime) {
    std::fprintf(stderr, "bench_window_start: %s\n", runtime.error().c_str());
    return 1;
  }
  tavro::gui::Booted booted = tavro::gui::boot(std::move(launch));
  const double at_boot = since_process_start_ms();
  const double rss_boot = rss_mb();
  const std::string split_boot = rss_split();
  (*runtime)->attach(std::move(booted.app));
  // The library opens as the first job, while the first frame is drawn.
  std::shared_ptr<tavro::gui::LibraryStart> library;
  (*runtime)->observe([&library](const tavro::gui::Message& m) {
    if (const auto* o = tavro::gui::message_as<tavro::gui::msg::LibraryOpened>(m)) library = o->start;
  });
  // As the program does before its loop: the window's limits and icon, and
  // the window's id, whose answer starts the media controls.
  tavro::gui::apply_window_start(**runtime);
  (*runtime)->perform(std::move(booted.task));
  (*runtime)->sender().send(tavro::gui::msg::WindowOpened{(*runtime)->window_id()});
  (*runtime)->step();
  const double at_frame = since_process_start_ms();
  const auto [frame_faults_main, frame_faults_all] = page_faults();
  const double rss_frame = rss_mb();
  const std::string split_frame = rss_split();
  const auto& rt = (*runtime)->timings();
  const auto& bt = booted.timings;
  const tavro::gui::LibraryStart* times = nullptr;
  double at_library = 0.0;
  for (int i = 0; i < 3000 && !(*runtime)->app().library_pane.db; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (*runtime)->step();
  }
  at_library = since_process_start_ms();
  if (library) times = library.get();
  const double rss_lists = rss_mb();
  const std::string split_lists = rss_split();
  const struct mallinfo2 heap = mallinfo2();
  const auto mappings = resident_by_mapping();
  const auto tracks = static_cast<std::size_t>((*runtime)->app().library_pane.stats.tracks);

  std::printf("library: %zu tracks; load average %s", tracks, [] {
    std::ifstream l("/proc/loadavg");
    std::string s;
    std::getline(l, s);
    return (s + "\n");
  }().c_str());
  std::printf("process start to main      %7.1f ms\n", at_main);
  std::printf("runtime: window and GL     %7.1f ms\n", rt.window_ms);
  std::printf("  SDL video                %7.1f ms\n", rt.video_ms);
  std::printf("  window (GL driver load)  %7.1f ms\n", rt.window_ms - rt.video_ms - rt.context_ms);
  std::printf("  GL context               %7.1f ms\n", rt.context_ms);
  std::printf("runtime: ImGui backends    %7.1f ms\n", rt.backend_ms);
  std::printf("start-up (gui::boot)       %7.1f ms\n", bt.total_ms);
  std::printf("  engine and bridge        %7.1f ms\n", bt.engine_ms);
  std::printf("runtime: start atlas       %7.1f ms\n", rt.start_atlas_ms);
  std::printf("first frame after start-up %7.1f ms\n", at_frame - at_boot - rt.start_atlas_ms);
  std::printf("process start to 1st frame %7.1f ms (target under 300)\n", at_frame);
  const double fault_us = fault_cost_us();
  std::printf("  page faults to then      %7ld on this thread, %ld in all (a fault here: %.1f us, so about %.0f ms of this thread's)\n",
              frame_faults_main, frame_faults_all, fault_us, static_cast<double>(frame_faults_main) * fault_us / 1e3);
  std::printf("process start to library  %7.1f ms (the index open, after the first frame)\n", at_library);
  if (times) {
    std::printf("  database open            %7.1f ms\n", times->db_open_ms);
    std::printf("  favourites restore       %7.1f ms\n", times->favorites_ms);
    std::printf("  list load                %7.1f ms\n", times->lists_ms);
  }
  std::printf("resident, lists loaded     %7.1f MB (target under 150): %s\n", rss_lists, split_lists.c_str());
  // What is allocated through malloc (every arena, and the blocks it maps
  // apart); the rest of the anonymous total is the GL driver's own maps,
  // thread stacks and free memory malloc keeps.
  std::printf("  malloc, lists loaded     %7.1f MB allocated (%.1f MB of it in blocks mapped apart)\n",
              static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0, static_cast<double>(heap.hblkhd) / 1048576.0);
  std::printf("resident, first frame      %7.1f MB (before the lists): %s\n", rss_frame, split_frame.c_str());
  std::printf("resident, start-up done    %7.1f MB (the window open, no frame yet): %s\n", rss_boot, split_boot.c_str());
  std::printf("resident, lists loaded, the largest:");
  for (std::size_t i = 0; i < mappings.size() && i < 8; ++i) {
    std::printf("%s %s %.1f MB", i ? "," : "", mappings[i].second.c_str(), static_cast<double>(mappings[i].first) / 1024.0);
  }
  std::printf("\n");
  if (const char* settle = std::getenv("TAVRO_BENCH_SETTLE_MS"); settle && *settle) {
    const auto until = Clock::now() + std::chrono::milliseconds(std::atoi(settle));
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (*runtime)->step();
    }
    const struct mallinfo2 later = mallinfo2();
    std::printf("resident, %s ms later     %7.1f MB: %s; malloc %.1f MB allocated (%.1f MB mapped apart)\n", settle,
                rss_mb(), rss_split().c_str(), static_cast<double>(later.uordblks + later.hblkhd) / 1048576.0,
                static_cast<double>(later.hblkhd) / 1048576.0);
  }
  if (const char* to = std::getenv("TAVRO_BENCH_SMAPS"); to && *to) dump_maps(to);
  std::fflush(stdout);
  if (const char* stop = std::getenv("TAVRO_BENCH_STOP_AT_LISTS"); stop && *stop) std::_Exit(0);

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
  const auto threads0 = thread_ticks();
  (*runtime)->run();
  const auto threads1 = thread_ticks();
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const double cpu = cpu_seconds() - cpu0;
  closer.join();
  std::printf("playing, visualiser %s: %.1f%% of one core over %.1f s (%llu ticks, %llu frames, %llu visual frames)\n",
              visual ? "shown" : "hidden", 100.0 * cpu / wall, wall, static_cast<unsigned long long>((*runtime)->app().tick_count - ticks0),
              static_cast<unsigned long long>((*runtime)->frames_drawn() - frames0),
              static_cast<unsigned long long>(visual_frames));
  // The levels thread measures the library's unmeasured tracks in the
  // background (here: records the generated paths as unreadable), which is
  // not the cost of playing.
  std::printf("  by thread (%% of one core):");
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& [name, t1] : threads1) {
    const auto before = threads0.find(name);
    const long used = t1 - (before == threads0.end() ? 0 : before->second);
    if (used > 0) std::printf(" %s %.1f", name.c_str(), 100.0 * static_cast<double>(used) / tick / wall);
  }
  std::printf("\n");
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(0);
}
