#pragma once
// Outside programs (zenity, xdg-open) started with an argument vector found
// on PATH, never through a shell.

#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace tavro::gui::child {

// Starts argv[0] with the arguments; the system's error when it cannot (a
// program missing from PATH gives no_such_file_or_directory).
std::expected<pid_t, std::error_code> start(const std::vector<std::string>& argv);

// Hands a started child to a waiter thread that reaps it, so the caller
// never waits for it. Without that thread the child is left to end alone.
void reap_later(pid_t pid);

struct Finished {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;     // what it wrote to standard output
};

// Starts argv[0], reads its standard output to the end and waits for it.
std::expected<Finished, std::error_code> run_capture(const std::vector<std::string>& argv);

}  // namespace tavro::gui::child
