// The program itself: `tavro` opens the window from its library, and the
// window's close button ends it cleanly, with the session written.

#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>
#include <thread>

namespace tavro_test {
namespace {

using namespace std::chrono_literals;

Window find_titled(Display* display, Window under, const std::string& title) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (!found) found = find_titled(display, children[i], title);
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

Window wait_for_window(Display* display) {
  Window window = 0;
  for (int i = 0; i < 300 && !window; ++i) {
    std::this_thread::sleep_for(100ms);
    window = find_titled(display, DefaultRootWindow(display), "Tavro");
  }
  return window;
}

// What a window manager sends for the close button.
void close_window(Display* display, Window window) {
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &close);
  XFlush(display);
}

class Program : public WindowHarness {};

TEST_F(Program, OpensTheWindowAndClosesOnItsCloseButton) {
  env_for_child();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const pid_t pid = start_program({});
  ASSERT_GE(pid, 0);
  const Window window = wait_for_window(display);
  if (!window) kill(pid, SIGKILL);
  ASSERT_NE(window, 0u) << "no window titled Tavro";
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
  EXPECT_EQ(attributes.width, 960);
  EXPECT_EQ(attributes.height, 620);

  close_window(display, window);
  const int status = exit_status(pid, 10000ms);
  XCloseDisplay(display);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "config" / "tavro" / "state.toml"));
}

TEST_F(Program, ALaterStartHandsOverToTheRunningWindow) {
  env_for_child();
  const auto instance = tmp_ / "config" / "tavro" / "instance";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const pid_t first = start_program({});
  const Window window = wait_for_window(display);
  if (!window) kill(first, SIGKILL);
  ASSERT_NE(window, 0u) << "no window titled Tavro";
  const auto named = read_file(instance);

  // Files, then a plain start: both taken by the window, no second window.
  EXPECT_EQ(exit_status(start_program({(tmp_ / "a.flac").string()}), 5000ms), 0);
  EXPECT_EQ(exit_status(start_program({}), 5000ms), 0);
  EXPECT_EQ(read_file(instance), named);

  close_window(display, window);
  ASSERT_EQ(exit_status(first, 10000ms), 0);

  // The file now names a closed port: the next start becomes the window.
  const pid_t next = start_program({});
  const Window again = wait_for_window(display);
  if (!again) kill(next, SIGKILL);
  ASSERT_NE(again, 0u) << "the next start opened no window";
  EXPECT_NE(read_file(instance), named);
  close_window(display, again);
  EXPECT_EQ(exit_status(next, 10000ms), 0);
  XCloseDisplay(display);
}

TEST_F(Program, WithoutASessionBusTheWindowOpensAndSaysSoOnce) {
  ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavro-test-bus");
  env_for_child();
  const auto err = tmp_ / "stderr";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const pid_t pid = start_program({}, err);
  const Window window = wait_for_window(display);
  if (!window) kill(pid, SIGKILL);
  ASSERT_NE(window, 0u) << "no window titled Tavro";
  // The window is up and answering before it is closed.
  std::this_thread::sleep_for(300ms);
  close_window(display, window);
  EXPECT_EQ(exit_status(pid, 10000ms), 0);
  XCloseDisplay(display);
  const std::string text = read_file(err);
  const std::string line = "tavro: media controls unavailable: ";
  const auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace tavro_test
