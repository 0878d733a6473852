// The program itself: `tavro` opens the window from its library, and the
// window's close button ends it cleanly, with the session written.

#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

class Program : public WindowHarness {};

TEST_F(Program, OpensTheWindowAndClosesOnItsCloseButton) {
  env_for_child();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(TAVRO_PROGRAM, TAVRO_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = 0;
  for (int i = 0; i < 300 && !window; ++i) {
    std::this_thread::sleep_for(100ms);
    window = find_titled(display, DefaultRootWindow(display), "Tavro");
  }
  if (!window) kill(pid, SIGKILL);
  ASSERT_NE(window, 0u) << "no window titled Tavro";
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
  EXPECT_EQ(attributes.width, 960);
  EXPECT_EQ(attributes.height, 620);

  // What a window manager sends for the close button.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &close);
  XFlush(display);
  int status = -1;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(50ms);
    status = -1;
  }
  if (status == -1) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  XCloseDisplay(display);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "config" / "tavro" / "state.toml"));
}

}  // namespace
}  // namespace tavro_test
