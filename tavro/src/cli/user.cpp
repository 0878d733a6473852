#include "cli/commands.h"

#include <cstdio>

namespace tavro::cli {

// TODO: the account commands; until they are built `user` fails with this line.
int run_user(const UserCommand&, const std::filesystem::path&) {
  std::fputs("tavro: user is not built yet\n", stderr);
  return 1;
}

}  // namespace tavro::cli
