#include "cli/commands.h"

#include <cstdio>

namespace tavro::cli {

// TODO: the terminal player; until it is built `play` fails with this line.
int run_play(const CliCommand::Play&) {
  std::fputs("tavro: play is not built yet\n", stderr);
  return 1;
}

}  // namespace tavro::cli
