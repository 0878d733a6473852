// The window library's one entry, opened by the program with dlopen when the
// window starts.

#include "gui/platform/hand_over.h"
#include "gui/window/window_main.h"

#include <exception>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

// `listener` is the bound hand-over socket (or -1), `token` its token and
// `instance_file` where the window names both once it is open; the window
// owns the socket from the call on.
extern "C" __attribute__((visibility("default"))) int tavro_window_run(int count, const char* const* files,
                                                                       int listener, const char* token,
                                                                       const char* instance_file) {
  std::optional<tavro::gui::HandOver> hand_over;
  if (listener >= 0) hand_over.emplace(listener, token ? token : "", instance_file ? instance_file : "");
  try {
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < count; ++i) paths.emplace_back(files[i]);
    return tavro::gui::run_window_app(paths, std::move(hand_over));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavro: %s\n", e.what());
  } catch (...) {
    std::fputs("tavro: unexpected failure in the window\n", stderr);
  }
  return 1;
}
