#include "cli/commands.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tavro::cli {

namespace {

// The window library sits beside the program, so the server and the
// terminal commands never load GL, X11, fontconfig or ImGui.
std::filesystem::path window_library() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "libtavro_window.so";
  return self.parent_path() / "libtavro_window.so";
}

}  // namespace

// TODO: the hand-over to a running window comes first, with the desktop
// library worker.
int run_window(const std::vector<std::filesystem::path>& files) {
  const auto path = window_library();
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    // dlerror names the file.
    std::fprintf(stderr, "tavro: cannot open the window library: %s\n", why ? why : path.c_str());
    return 1;
  }
  using Entry = int (*)(int, const char* const*);
  auto entry = reinterpret_cast<Entry>(dlsym(library, "tavro_window_run"));
  if (!entry) {
    std::fprintf(stderr, "tavro: the window library %s has no entry\n", path.c_str());
    return 1;
  }
  std::vector<std::string> texts;
  for (const auto& f : files) texts.push_back(f.string());
  std::vector<const char*> argv;
  for (const auto& t : texts) argv.push_back(t.c_str());
  // The library stays loaded until the process ends: its threads and
  // handlers may outlive the call.
  return entry(static_cast<int>(argv.size()), argv.data());
}

}  // namespace tavro::cli
