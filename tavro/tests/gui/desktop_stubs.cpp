/*
 * Writes shell scripts that pose as desktop programs and reads back what they were called with. A
 * running script leaves two files: name.args.part with its arguments at the start, and an empty
 * name.args once its reply is printed. started polls for the first and args for the second, so a
 * test can tell a script held at the gate from a finished one. The gate is a fifo, and open_gate
 * sends it the line that lets the script go on.
 */
#include "desktop_stubs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace tavro::gui::testing {

namespace fs = std::filesystem;

DesktopStubs::DesktopStubs() {
  fs::create_directories(dir_ / "bin");
  env_.set("PATH", (dir_ / "bin").native());
  // Nothing creates this socket, so a connection to the session bus fails.
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").native());
  ::mkfifo((dir_ / "gate").c_str(), 0600);
}

void DesktopStubs::add(const std::string& name, const std::string& reply, int exit_code, bool wait_fifo) {
  const fs::path record = dir_ / (name + ".args");
  const fs::path reply_file = dir_ / (name + ".reply");
  tavro_test::write_file(reply_file, reply);
  // Shell built-ins only: PATH holds nothing but the stubs.
  std::string script = "#!/bin/sh\n";
  // Each argument ends in a NUL, the one byte an argument cannot contain, so spaces and newlines
  // survive.
  script += "printf '%s\\0' \"$@\" > '" + record.native() + ".part'\n";
  if (wait_fifo) script += "read line < '" + gate().native() + "'\n";
  script += "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < '" + reply_file.native() + "'\n";
  // read fails on a last line without a newline but still leaves its text in the variable, so it
  // is printed here.
  script += "[ -n \"$line\" ] && printf '%s' \"$line\"\n";
  script += "exec 3> '" + record.native() + "' 3<&-\n";  // the finished mark
  script += "exit " + std::to_string(exit_code) + "\n";
  const fs::path program = dir_ / "bin" / name;
  tavro_test::write_file(program, script);
  fs::permissions(program, fs::perms::owner_all);
}

bool DesktopStubs::started(const std::string& name) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!fs::exists(dir_ / (name + ".args.part"))) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void DesktopStubs::open_gate() const {
  // Without a reader the open fails at once instead of blocking.
  const int fd = ::open(gate().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const auto n = ::write(fd, "go\n", 3);
  ::close(fd);
}

std::optional<std::vector<std::string>> DesktopStubs::args(const std::string& name,
                                                           std::chrono::milliseconds wait) const {
  const fs::path record = dir_ / (name + ".args");
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!fs::exists(record)) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string text = tavro_test::read_file(dir_ / (name + ".args.part"));
  std::vector<std::string> out;
  std::size_t start = 0;
  // For example, "a\0b c\0" gives "a" and "b c"; text after the last NUL is not taken.
  for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace tavro::gui::testing
