#pragma once
// Runs a command line of the program in a forked child of the test process
// (parsed and dispatched exactly as main does), so the real commands run
// against the test's own files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_test {

struct Outcome {
  int status = -1;  // the exit status; -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// The command's exit status, as main would return it; `args` without the
// program's name.
int run_command_line(const std::vector<std::string>& args);

// Runs `args` with `input` on a pipe as standard input. With `stdout_file`
// standard output goes to that file (such as "/dev/full") instead.
Outcome run_cli(const std::vector<std::string>& args, std::string_view input = {},
                const std::optional<std::filesystem::path>& stdout_file = std::nullopt);

}  // namespace tavro_test
