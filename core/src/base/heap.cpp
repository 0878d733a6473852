/*
 * Fixes two glibc malloc thresholds, which also turns off their automatic adjustment.
 */
#include "base/heap.h"

#include <malloc.h>

namespace tavro_core::base {

void keep_freed_heap() {
  constexpr int kMapAbove = 32 << 20;
  (void)::mallopt(M_MMAP_THRESHOLD, kMapAbove);
  (void)::mallopt(M_TRIM_THRESHOLD, 2 * kMapAbove);
}

}  // namespace tavro_core::base
