#include "cli/dispatch.h"
#include "cli/grammar.h"

#include <langinfo.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
  // The character type only: the window's title reaches X through the
  // locale's encoding. Numbers are parsed and written in the C locale still.
  std::setlocale(LC_CTYPE, "");
  // Another encoding (ASCII, with nothing set) may not carry the title's dash.
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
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
