#include "cli/commands.h"

#include <cstdio>

namespace tavro::cli {

// TODO: scan, stats and search; until they are built `library` fails with this line.
int run_library(const CliCommand::Library&) {
  std::fputs("tavro: library is not built yet\n", stderr);
  return 1;
}

}  // namespace tavro::cli
