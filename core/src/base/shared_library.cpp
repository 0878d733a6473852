/*
 * Wraps dlopen and dlsym; failed look-ups accumulate no list, only the first one's text.
 */
#include "base/shared_library.h"

#include <fmt/format.h>

#include <dlfcn.h>

namespace tavro_core::base {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror hands out its message once and then clears it, so the pointer is kept for both the
    // test and the text.
    const char* why = dlerror();
    return std::unexpected(fmt::format("cannot load {}: {}", soname, why ? why : "unknown error"));
  }
  return SharedLibrary(soname, handle);
}

void* SharedLibrary::find(const char* name) {
  void* symbol = dlsym(handle_, name);
  if (!symbol && !missing_) missing_ = fmt::format("{} lacks {}", soname_, name);
  return symbol;
}

std::optional<std::string> SharedLibrary::missing() const { return missing_; }

}  // namespace tavro_core::base
