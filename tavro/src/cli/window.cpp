#include "cli/commands.h"

#include "cli/grammar.h"

#include <cstdio>

namespace tavro::cli {

// TODO: the hand-over to a running window and the window start. Until they
// are built a bare start shows the help (so `tavro` alone says what the
// program can do) and a start with files fails with one line.
int run_window(const std::vector<std::filesystem::path>& files) {
  if (files.empty()) {
    const std::string help = top_level_help();
    (void)std::fwrite(help.data(), 1, help.size(), stdout);
    return 0;
  }
  std::fputs("tavro: the window is not built yet\n", stderr);
  return 1;
}

}  // namespace tavro::cli
