#pragma once
// Outside programs stood in by shell scripts in a folder that is the whole
// PATH, with no session bus, so nothing real opens during a test.

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavro::gui::testing {

class DesktopStubs {
 public:
  DesktopStubs();
  ~DesktopStubs() { open_gate(); }

  // A program `name` that records its arguments, prints `reply` and exits
  // with `exit_code`; with `wait_fifo` it first waits for a line on the
  // fifo "gate" (made by the stubs) before it answers.
  void add(const std::string& name, const std::string& reply = {}, int exit_code = 0, bool wait_fifo = false);
  std::filesystem::path gate() const { return dir_ / "gate"; }

  // The arguments of the stub's last run (without the program's name),
  // waiting up to 5 s for it to finish recording; none when it never ran.
  std::optional<std::vector<std::string>> args(const std::string& name,
                                               std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

  // Waits up to 5 s for the stub to start; false when it did not.
  bool started(const std::string& name) const;
  // Lets a stub waiting at the gate go on (nothing when none waits).
  void open_gate() const;

  const tavro_test::TempDir& dir() const { return dir_; }

 private:
  tavro_test::TempDir dir_;
  tavro_test::ScopedEnv env_;
};

}  // namespace tavro::gui::testing
