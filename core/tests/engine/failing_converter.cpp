/*
 * Puts a switch in front of one soxr call: while the atomic flag is set the call returns an error
 * at once, otherwise it passes its arguments through unchanged.
 */
#include "failing_converter.h"

#include <atomic>
#include <dlfcn.h>
#include <soxr.h>

namespace tavro_test {
namespace {
std::atomic<bool> g_fail{false};
}  // namespace

void fail_conversions(bool on) { g_fail = on; }

}  // namespace tavro_test

// Found before the shared library's, so the engine calls this one.
extern "C" soxr_error_t soxr_process(soxr_t converter, soxr_in_t in, size_t ilen, size_t* idone, soxr_out_t out,
                                     size_t olen, size_t* odone) {
  if (tavro_test::g_fail) return tavro_test::kConverterFailure;
  using Process = soxr_error_t (*)(soxr_t, soxr_in_t, size_t, size_t*, soxr_out_t, size_t, size_t*);
  // RTLD_NEXT searches past this program, so the lookup cannot find this same function and
  // recurse; the static keeps the pointer for later calls.
  static const auto real = reinterpret_cast<Process>(::dlsym(RTLD_NEXT, "soxr_process"));
  if (real == nullptr) return "soxr_process not found";
  return real(converter, in, ilen, idone, out, olen, odone);
}
