#include "cli/commands.h"

#include <cstdio>

namespace tavro::cli {

// TODO: the one-shot database backup; until it is built `backup` fails with this line.
int run_backup(const std::filesystem::path&) {
  std::fputs("tavro: backup is not built yet\n", stderr);
  return 1;
}

}  // namespace tavro::cli
