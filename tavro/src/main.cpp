#include "cli/dispatch.h"
#include "cli/grammar.h"

#include <csignal>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  // A reader that goes away (`tavro library search x | head`) must make our
  // writes fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Attaching to the parent's console needs nothing here: a program started
  // from a terminal already writes to it.
  try {
    return tavro::cli::dispatch(tavro::cli::from_matches(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavro: %s\n", e.what());
  } catch (...) {
    std::fputs("tavro: unexpected failure\n", stderr);
  }
  return 1;
}
