#include "server/serve.h"

#include <cstdio>

namespace tavro::server {

// TODO: the server start; until it is built `serve` fails with this line.
int run_serve(const std::filesystem::path&) {
  std::fputs("tavro: serve is not built yet\n", stderr);
  return 1;
}

}  // namespace tavro::server
