/*
 * Opens libcurl at run time and fills a table of its functions, at most once per process. The
 * first call to either accessor runs load through a function-local static, so concurrent first
 * callers wait for one result, and that result, success or failure, then stays.
 */
#include "base/libcurl.h"

#include "base/shared_library.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

namespace tavro_core::base {

namespace {

// The soname every libcurl 7 and 8 has had.
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  Libcurl functions;
  std::optional<std::string> error;
};

Loaded load() {
  Loaded loaded;
  Libcurl& f = loaded.functions;
#define TAVRO_CURL_FILL(name) f.name = reinterpret_cast<decltype(f.name)>(find("curl_" #name));
  loaded.error = SharedLibrary::load(kSoname, [&](auto&& find) { TAVRO_CURL_FUNCTIONS(TAVRO_CURL_FILL) });
#undef TAVRO_CURL_FILL
  // Called only when loading reported no error, because the pointer may otherwise still be null.
  if (!loaded.error && f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    loaded.error = fmt::format("{} could not start", kSoname);
  }
  return loaded;
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

std::expected<const Libcurl*, std::string> load_libcurl() {
  const Loaded& l = loaded();
  if (l.error) return std::unexpected(*l.error);
  return &l.functions;
}

const Libcurl& libcurl() {
  const Loaded& l = loaded();
  // Only reached through handles the library made.
  if (l.error) std::abort();
  return l.functions;
}

}  // namespace tavro_core::base
