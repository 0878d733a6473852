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

class Program : public WindowHarness {
 protected:
  // Starts the program (standard error into `err` when given) and waits for
  // its window.
  void open(const std::optional<std::filesystem::path>& err = std::nullopt) {
    env_for_child();
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (err) {
        if (FILE* f = std::fopen(err->c_str(), "w")) dup2(fileno(f), 2);
      }
      execl(TAVRO_PROGRAM, TAVRO_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    for (int i = 0; i < 300 && !window_; ++i) {
      std::this_thread::sleep_for(100ms);
      window_ = find_titled(display_, DefaultRootWindow(display_), "Tavro");
    }
    if (!window_) kill(pid_, SIGKILL);
    ASSERT_NE(window_, 0u) << "no window titled Tavro";
  }

  // What a window manager sends for the close button; the exit status.
  int close() {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window_;
    close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window_, False, NoEventMask, &close);
    XFlush(display_);
    int status = -1;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(50ms);
      status = -1;
    }
    if (status == -1) kill(pid_, SIGKILL), waitpid(pid_, &status, 0);
    XCloseDisplay(display_);
    display_ = nullptr;
    return status;
  }

  pid_t pid_ = -1;
  Display* display_ = nullptr;
  Window window_ = 0;
};

TEST_F(Program, OpensTheWindowAndClosesOnItsCloseButton) {
  ASSERT_NO_FATAL_FAILURE(open());
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display_, window_, &attributes));
  EXPECT_EQ(attributes.width, 960);
  EXPECT_EQ(attributes.height, 620);
  const int status = close();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "config" / "tavro" / "state.toml"));
}

TEST_F(Program, WithoutASessionBusTheWindowOpensAndSaysSoOnce) {
  ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavro-test-bus");
  const auto err = tmp_ / "stderr";
  ASSERT_NO_FATAL_FAILURE(open(err));
  // The window is up and answering before it is closed.
  std::this_thread::sleep_for(300ms);
  const int status = close();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = read_file(err);
  const std::string line = "tavro: media controls unavailable: ";
  const auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace tavro_test
