#include "cli/commands.h"

#include <cstdio>

namespace tavro::cli {

// TODO: the hand-over to a running window and the window start. Until they
// are built every start without a command fails with one line, so nothing
// passes for a window that opened.
int run_window(const std::vector<std::filesystem::path>&) {
  std::fputs("tavro: the window is not built yet\n", stderr);
  return 1;
}

}  // namespace tavro::cli
