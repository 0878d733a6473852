#include "decode/libav.h"

#include "decode/decoder.h"

#include <fmt/format.h>

#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tavro_core::decode {

namespace {

#define TAVRO_TEXT(x) #x
#define TAVRO_SONAME(lib, major) "lib" lib ".so." TAVRO_TEXT(major)

struct Loaded {
  Libav functions;
  std::optional<DecodeError> error;
};

// Opens one library and fills its functions; the handle stays open for the
// life of the process, as a linked library would.
std::optional<DecodeError> open_library(const char* soname, auto&& fill) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return DecodeError::unsupported(fmt::format("cannot load {}: {}", soname, why ? why : "unknown error"));
  }
  std::string missing;
  fill([&](const char* name) {
    void* symbol = dlsym(handle, name);
    if (!symbol && missing.empty()) missing = name;
    return symbol;
  });
  if (!missing.empty()) return DecodeError::unsupported(fmt::format("{} lacks {}", soname, missing));
  return std::nullopt;
}

Loaded load() {
  Loaded loaded;
  Libav& f = loaded.functions;
#define TAVRO_LIBAV_FILL(name) f.name = reinterpret_cast<decltype(f.name)>(find(#name));
  loaded.error = open_library(TAVRO_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
                              [&](auto&& find) { TAVRO_LIBAVUTIL_FUNCTIONS(TAVRO_LIBAV_FILL) });
  if (!loaded.error) {
    loaded.error = open_library(TAVRO_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
                                [&](auto&& find) { TAVRO_LIBAVCODEC_FUNCTIONS(TAVRO_LIBAV_FILL) });
  }
  if (!loaded.error) {
    loaded.error = open_library(TAVRO_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR),
                                [&](auto&& find) { TAVRO_LIBAVFORMAT_FUNCTIONS(TAVRO_LIBAV_FILL) });
  }
#undef TAVRO_LIBAV_FILL
  return loaded;
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

std::expected<const Libav*, DecodeError> load_libav() {
  const Loaded& l = loaded();
  if (l.error) return std::unexpected(*l.error);
  return &l.functions;
}

const Libav& libav() {
  const Loaded& l = loaded();
  // Only reached through objects the libraries made.
  if (l.error) std::abort();
  return l.functions;
}

}  // namespace tavro_core::decode
