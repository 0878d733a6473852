// The window library's one entry, opened by the program with dlopen when the
// window starts.

#include "gui/window_main.h"

#include <exception>
#include <cstdio>
#include <filesystem>
#include <vector>

extern "C" __attribute__((visibility("default"))) int tavro_window_run(int count, const char* const* files) {
  try {
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < count; ++i) paths.emplace_back(files[i]);
    return tavro::gui::run_window_app(paths);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavro: %s\n", e.what());
  } catch (...) {
    std::fputs("tavro: unexpected failure in the window\n", stderr);
  }
  return 1;
}
