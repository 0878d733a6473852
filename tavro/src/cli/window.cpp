#include "cli/commands.h"
#include "cli/instance.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <optional>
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

int run_window(const std::vector<std::filesystem::path>& files) {
  // A window of this user already running takes the files, and this start
  // ends without loading anything of the window.
  if (instance::try_hand_over(files)) return 0;
  std::optional<gui::HandOver> hand_over;
  if (auto opened = instance::open_listener()) {
    hand_over = std::move(*opened);
  } else {
    std::fprintf(stderr, "tavro: single-instance listener unavailable: %s\n", opened.error().c_str());
  }

  const auto path = window_library();
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    // dlerror names the file.
    std::fprintf(stderr, "tavro: cannot open the window library: %s\n", why ? why : path.c_str());
    return 1;
  }
  // The listener travels by number; the window owns it from here on, and
  // names it in the instance file once it is open.
  using Entry = int (*)(int, const char* const*, int, const char*, const char*);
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
  const std::string token = hand_over ? hand_over->token : std::string();
  const std::string instance_file = hand_over ? hand_over->instance_file.string() : std::string();
  const int listener = hand_over ? hand_over->release() : -1;
  return entry(static_cast<int>(argv.size()), argv.data(), listener, token.c_str(), instance_file.c_str());
}

}  // namespace tavro::cli
