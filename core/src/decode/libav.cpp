/*
 * Opens the three FFmpeg libraries at run time and hands out one process-wide table of their
 * functions. Both load_libav and libav read the same function-local static, so loading happens
 * once and its error is kept with it. Holds are counted under a mutex, and load_libav waits for
 * that count to reach zero before the first load.
 */
#include "decode/libav.h"

#include "decode/decoder.h"
#include "decode/load_hold.h"

#include "base/shared_library.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace tavro_core::decode {

namespace {

#define TAVRO_TEXT(x) #x
// The major reaches TAVRO_TEXT already expanded, so a major of 59 gives "libavutil.so.59" and not
// the macro's name.
#define TAVRO_SONAME(lib, major) "lib" lib ".so." TAVRO_TEXT(major)

struct Loaded {
  Libav functions;
  std::optional<DecodeError> error;
};

// Opens one library and fills its functions.
std::optional<DecodeError> open_library(const char* soname, auto&& fill) {
  if (auto failed = base::SharedLibrary::load(soname, fill)) return DecodeError::unsupported(std::move(*failed));
  return std::nullopt;
}

Loaded load() {
  Loaded loaded;
  Libav& f = loaded.functions;
#define TAVRO_LIBAV_FILL(name) f.name = reinterpret_cast<decltype(f.name)>(find(#name));
  loaded.error = open_library(TAVRO_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
                              [&](auto&& find) { TAVRO_LIBAVUTIL_FUNCTIONS(TAVRO_LIBAV_FILL) });
  // A failure ends the chain, which leaves the functions of the later libraries null.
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

std::mutex hold_mutex;  // protects holds
std::condition_variable holds_gone;
int holds = 0;
std::atomic<bool> loaded_once{false};

void wait_for_holds() {
  // Pairs with the release store in load_libav; after the first load, decodes skip the mutex.
  if (loaded_once.load(std::memory_order_acquire)) return;
  std::unique_lock lock(hold_mutex);
  holds_gone.wait(lock, [] { return holds == 0; });
}

}  // namespace

LoadHold::LoadHold() {
  std::lock_guard lock(hold_mutex);
  ++holds;
}

LoadHold::~LoadHold() {
  std::lock_guard lock(hold_mutex);
  if (--holds == 0) holds_gone.notify_all();
}

std::expected<const Libav*, DecodeError> load_libav() {
  wait_for_holds();
  const Loaded& l = loaded();
  // Set after a failure too, since the kept answer makes further waiting pointless.
  loaded_once.store(true, std::memory_order_release);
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
