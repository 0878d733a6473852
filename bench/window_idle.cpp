// The built program's window at rest, under the X server of $DISPLAY: how
// often its threads wake while it sits paused (voluntary context switches
// from /proc/PID/task/*/status over a quiet stretch), and how long its close
// takes (the close button's message to the process's end, and the session
// file's last write to that end), as the median of several starts.
//
// bench_window_idle PROGRAM [STARTS] [QUIET_SECONDS]; the environment
// (HOME, the XDG folders, the sound driver) is the caller's.

#include "x_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

using tavro_test::x_window::window_pid;

// The program's mapped window (its title follows the song, so not by name).
Window window_of(Display* display, Window under, pid_t pid) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (window_pid(display, children[i]) == pid && XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      found = children[i];
    }
    if (!found) found = window_of(display, children[i], pid);
  }
  if (children) XFree(children);
  return found;
}

void close_window(Display* display, Window window) {
  tavro_test::x_window::send_close(display, window);
  XSync(display, False);
}

// Voluntary context switches by thread name (threads of one name summed).
std::map<std::string, long> switches(pid_t pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[name] += std::stol(line.substr(24));
    }
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [STARTS] [QUIET_SECONDS]\n", argv[0]);
    return 2;
  }
  const char* program = argv[1];
  const int starts = argc > 2 ? std::atoi(argv[2]) : 10;
  const int quiet = argc > 3 ? std::atoi(argv[3]) : 10;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("no X display\n", stderr);
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  // The session file in the state folder, or where earlier builds kept it.
  std::vector<fs::path> sessions;
  for (const char* folder : {"XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
    if (const char* home = std::getenv(folder)) sessions.push_back(fs::path(home) / "tavro" / "state.toml");
  }

  std::vector<double> close_ms, after_write_ms;
  for (int run = 0; run < starts; ++run) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl(program, program, static_cast<char*>(nullptr));
      _exit(127);
    }
    Window window = 0;
    for (int i = 0; i < 600 && !window; ++i) {
      std::this_thread::sleep_for(50ms);
      window = window_of(display, DefaultRootWindow(display), pid);
    }
    if (!window) {
      std::fprintf(stderr, "no window\n");
      kill(pid, SIGKILL);
      return 1;
    }
    // Settled: the index opened, the first saves done.
    std::this_thread::sleep_for(3s);
    if (run == 0) {
      const auto before = switches(pid);
      std::this_thread::sleep_for(std::chrono::seconds(quiet));
      const auto after = switches(pid);
      long total = 0;
      std::printf("wake-ups of the idle window over %d s, by thread:\n", quiet);
      for (const auto& [name, count] : after) {
        const auto was = before.find(name);
        const long woke = count - (was == before.end() ? 0 : was->second);
        total += woke;
        if (woke > 0) std::printf("  %-16s %6ld  (%.1f/s)\n", name.c_str(), woke, static_cast<double>(woke) / quiet);
      }
      std::printf("  %-16s %6ld  (%.1f/s)\n", "all", total, static_cast<double>(total) / quiet);
    }
    const auto asked = Clock::now();
    const auto asked_wall = fs::file_time_type::clock::now();
    close_window(display, window);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) std::this_thread::sleep_for(1ms);
    const auto ended = Clock::now();
    const auto ended_wall = fs::file_time_type::clock::now();
    close_ms.push_back(std::chrono::duration<double, std::milli>(ended - asked).count());
    for (const auto& session : sessions) {
      std::error_code ec;
      const auto written = fs::last_write_time(session, ec);
      if (!ec && written >= asked_wall) {
        after_write_ms.push_back(std::chrono::duration<double, std::milli>(ended_wall - written).count());
      }
    }
    std::printf("close %d: %.0f ms\n", run + 1, close_ms.back());
  }
  std::printf("close of an idle window, median of %d: %.0f ms\n", starts, median(close_ms));
  if (after_write_ms.empty()) {
    std::printf("no session file was written during a close\n");
  } else {
    std::printf("from the session's last write to the end, median of %zu: %.0f ms\n", after_write_ms.size(),
                median(after_write_ms));
  }
  XCloseDisplay(display);
  return 0;
}
