#include "cli/commands.h"

#include <cstdio>

namespace tavro::cli {

// TODO: the health check of a running server; until it is built `health` fails with this line.
int run_health(const std::filesystem::path&) {
  std::fputs("tavro: health is not built yet\n", stderr);
  return 1;
}

}  // namespace tavro::cli
