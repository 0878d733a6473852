// The program itself: `tavro` opens the window from its library, and the
// window's close button ends it cleanly, with the session written.

#include "harness.h"
#include "x_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavro_test {
namespace {

using namespace std::chrono_literals;

// The test's own connection to the display. Its requests name windows of
// other processes, and such a window can go between two requests: one the
// program makes and drops as it starts, or the window of a program that has
// just ended, which the server takes down only when it notices the closed
// connection. Xlib's default handler would end the test program at the
// first such error, so errors are noted instead and the requests that must
// succeed check for them.
class XDisplay {
 public:
  XDisplay() : display_(XOpenDisplay(nullptr)) {
    if (display_) previous_ = XSetErrorHandler(&XDisplay::note);
  }
  ~XDisplay() {
    if (!display_) return;
    XCloseDisplay(display_);
    XSetErrorHandler(previous_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const { return display_; }

  // Waits until the server has handled every request sent; the error code
  // of the first one that failed since the last call, or Success.
  int sync() {
    XSync(display_, False);
    return std::exchange(error_, Success);
  }

 private:
  static int note(Display*, XErrorEvent* event) {
    if (error_ == Success) error_ = event->error_code;
    return 0;
  }

  static inline int error_ = Success;  // the one handler is the process's
  Display* display_;
  XErrorHandler previous_ = nullptr;
};

using x_window::window_pid;

// The text of a window's _NET_WM_NAME, what window managers show; empty
// when it has none.
std::string net_wm_name(Display* display, Window window) {
  const Atom property = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data && type == utf8 && format == 8) {
    name.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  return name;
}

// The window titled "Tavro" that process `pid` made, at or below `under`.
Window find_window_of(Display* display, Window under, pid_t pid) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    if (net_wm_name(display, children[i]) == "Tavro" && window_pid(display, children[i]) == pid) found = children[i];
    if (!found) found = find_window_of(display, children[i], pid);
  }
  if (children) XFree(children);
  return found;
}

// Every window at or below `under` that process `pid` made.
std::vector<Window> windows_of(Display* display, Window under, pid_t pid) {
  std::vector<Window> found;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count; ++i) {
    if (window_pid(display, children[i]) == pid) found.push_back(children[i]);
    const auto below = windows_of(display, children[i], pid);
    found.insert(found.end(), below.begin(), below.end());
  }
  if (children) XFree(children);
  return found;
}

// The program's own start and end; standard error into `err` when given.
pid_t start_program(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& err = std::nullopt) {
  std::vector<std::string> copies = args;
  std::vector<char*> argv{const_cast<char*>(TAVRO_PROGRAM)};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (err) {
      if (FILE* f = std::fopen(err->c_str(), "w")) dup2(fileno(f), 2);
    }
    execv(TAVRO_PROGRAM, argv.data());
    _exit(127);
  }
  return pid;
}

// The exit status, or -1 when the program did not end within `limit` (it is
// killed then).
int exit_status(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The program's window once it is there; 0 after 30 s without.
Window wait_for_window(XDisplay& x, pid_t pid) {
  Window window = 0;
  for (int i = 0; i < 300 && !window; ++i) {
    std::this_thread::sleep_for(100ms);
    window = find_window_of(x.get(), DefaultRootWindow(x.get()), pid);
    (void)x.sync();  // a window that went during the search is simply not it
  }
  return window;
}

// What a window manager sends for the close button; the error code of the
// sending (BadWindow when the window is gone), or Success.
int close_window(XDisplay& x, Window window) {
  x_window::send_close(x.get(), window);
  return x.sync();
}

class Program : public WindowHarness {};

TEST_F(Program, OpensTheWindowAndClosesOnItsCloseButton) {
  env_for_child();
  XDisplay x;
  ASSERT_NE(x.get(), nullptr);
  const pid_t pid = start_program({});
  ASSERT_GE(pid, 0);
  const Window window = wait_for_window(x, pid);
  if (!window) kill(pid, SIGKILL);
  ASSERT_NE(window, 0u) << "no window titled Tavro";
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(x.get(), window, &attributes));
  EXPECT_EQ(attributes.width, 960);
  EXPECT_EQ(attributes.height, 620);

  EXPECT_EQ(close_window(x, window), Success);
  EXPECT_EQ(exit_status(pid, 10000ms), 0);
  // The session in the state folder, never beside the settings.
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "state" / "tavro" / "state.toml"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "config" / "tavro" / "state.toml"));
}

// The session of an earlier version, beside the settings, moves to the state
// folder at the first start and is read from there; one that appears there
// again later is left alone.
TEST_F(Program, AnOldSessionMovesToTheStateFolderOnce) {
  env_for_child();
  const auto old_file = tmp_ / "config" / "tavro" / "state.toml";
  const auto new_file = tmp_ / "state" / "tavro" / "state.toml";
  write_file(old_file, "volume = 0.25\nshow_remaining = true\n");
  XDisplay x;
  ASSERT_NE(x.get(), nullptr);
  const pid_t pid = start_program({});
  const Window window = wait_for_window(x, pid);
  if (!window) kill(pid, SIGKILL);
  ASSERT_NE(window, 0u) << "no window titled Tavro";
  EXPECT_FALSE(std::filesystem::exists(old_file));
  EXPECT_EQ(close_window(x, window), Success);
  EXPECT_EQ(exit_status(pid, 10000ms), 0);
  const std::string saved = read_file(new_file);
  EXPECT_NE(saved.find("volume = 0.25\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("show_remaining = true\n"), std::string::npos) << saved;
  EXPECT_FALSE(std::filesystem::exists(old_file));
}

// All of the texts of the title cannot be encoded in the C locale; the
// program takes the user's, or UTF-8 when nothing names one.
TEST_F(Program, TheTitleOnTheXServerFollowsTheSong) {
  const auto song = tmp_ / "song.flac";
  ASSERT_EQ(run("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=60 -metadata artist=Band -metadata title=Song '" +
                song.string() + "'"),
            0);
  const std::string expected = "Band - Song \xE2\x80\x94 Tavro";
  for (const char* lang : {"C.UTF-8", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(lang ? lang : "no locale set");
    ScopedEnv env;
    if (lang) {
      env.set("LANG", lang);
    } else {
      env.unset("LANG");
    }
    env.unset("LC_ALL");
    env.unset("LC_CTYPE");
    env_for_child();
    XDisplay x;
    ASSERT_NE(x.get(), nullptr);
    const pid_t pid = start_program({song.string()});
    Window titled = 0;
    for (int i = 0; i < 300 && !titled; ++i) {
      std::this_thread::sleep_for(100ms);
      for (const Window w : windows_of(x.get(), DefaultRootWindow(x.get()), pid)) {
        if (net_wm_name(x.get(), w) == expected) titled = w;
      }
      (void)x.sync();
    }
    if (!titled) kill(pid, SIGKILL);
    ASSERT_NE(titled, 0u) << "no window of the program is titled " << expected;
    EXPECT_EQ(close_window(x, titled), Success);
    EXPECT_EQ(exit_status(pid, 10000ms), 0);
  }
}

// Over SSH without a display SDL would fall back to a window nobody sees,
// which every later start would hand its files to.
TEST_F(Program, WithoutADisplayItEndsAndNamesNoWindow) {
  ScopedEnv env;
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  env.unset("SDL_VIDEODRIVER");
  env_for_child();
  const auto err = tmp_ / "stderr";
  const pid_t pid = start_program({}, err);
  EXPECT_EQ(exit_status(pid, 30000ms), 1);
  const std::string text = read_file(err);
  // (Libraries may say their own before it.)
  EXPECT_NE(text.find("tavro: no display"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "config" / "tavro" / "instance"));
}

TEST_F(Program, ALaterStartHandsOverToTheRunningWindow) {
  env_for_child();
  const auto instance = tmp_ / "config" / "tavro" / "instance";
  XDisplay x;
  ASSERT_NE(x.get(), nullptr);
  const pid_t first = start_program({});
  const Window window = wait_for_window(x, first);
  if (!window) kill(first, SIGKILL);
  ASSERT_NE(window, 0u) << "no window titled Tavro";
  // The window names itself in the file once it is open.
  std::string named;
  for (int i = 0; i < 100 && named.find(' ') == std::string::npos; ++i) {
    std::error_code ec;
    if (std::filesystem::exists(instance, ec)) named = read_file(instance);
    if (named.find(' ') == std::string::npos) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(named.find(' '), std::string::npos) << named;

  // Files, then a plain start: both taken by the window, no second window.
  // A start that hands over still loads the whole program first (over a
  // second of CPU in the sanitised build), so the bound is only there to
  // end a start that stayed.
  EXPECT_EQ(exit_status(start_program({(tmp_ / "a.flac").string()}), 30000ms), 0);
  EXPECT_EQ(exit_status(start_program({}), 30000ms), 0);
  EXPECT_EQ(read_file(instance), named);

  EXPECT_EQ(close_window(x, window), Success);
  ASSERT_EQ(exit_status(first, 10000ms), 0);
  // Its port is taken back: no later start offers its files to whoever
  // binds that port next.
  EXPECT_EQ(read_file(instance), "");

  // The next start becomes the window.
  // (The ended program's window can still be listed for a moment.)
  const pid_t next = start_program({});
  const Window again = wait_for_window(x, next);
  if (!again) kill(next, SIGKILL);
  ASSERT_NE(again, 0u) << "the next start opened no window";
  EXPECT_NE(read_file(instance), named);
  EXPECT_EQ(close_window(x, again), Success);
  EXPECT_EQ(exit_status(next, 10000ms), 0);
}

TEST_F(Program, WithoutASessionBusTheWindowOpensAndSaysSoOnce) {
  ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavro-test-bus");
  env_for_child();
  const auto err = tmp_ / "stderr";
  XDisplay x;
  ASSERT_NE(x.get(), nullptr);
  const pid_t pid = start_program({}, err);
  const Window window = wait_for_window(x, pid);
  if (!window) kill(pid, SIGKILL);
  ASSERT_NE(window, 0u) << "no window titled Tavro";
  // The window is up and answering before it is closed.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(close_window(x, window), Success);
  EXPECT_EQ(exit_status(pid, 10000ms), 0);
  const std::string text = read_file(err);
  const std::string line = "tavro: media controls unavailable: ";
  const auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace tavro_test
