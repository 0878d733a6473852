#pragma once
// The allocator's policy for processes that build and drop large answers.

namespace tavro_core::base {

// Keeps freed heap memory for the next allocation instead of handing it back
// on every free. glibc maps each block over its threshold apart and trims
// the top of its heap past a second one; both start low (128 KiB) and rise
// only once a mapped block has been freed, so until then every answer of
// megabytes (a list of every album) is faulted in again on the next call.
// Fixes both at the ceiling glibc's own adaptation reaches (32 and 64 MiB).
// Memory is still given back where the process asks for it (malloc_trim
// when it goes idle). Call once, before threads start.
void keep_freed_heap();

}  // namespace tavro_core::base
