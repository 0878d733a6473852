#pragma once
// Counts every heap allocation of the program: include in exactly one file
// of a benchmark program, which then reads allocation_count() around what
// it measures.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench {
inline std::atomic<std::uint64_t> g_allocation_count{0};
inline thread_local std::uint64_t t_allocation_count = 0;
inline std::uint64_t allocation_count() { return g_allocation_count.load(std::memory_order_relaxed); }
// Those of the calling thread alone (the others' work stays out of a frame's count).
inline std::uint64_t thread_allocation_count() { return t_allocation_count; }
}  // namespace bench

// New and delete are malloc and free throughout, which GCC cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  bench::g_allocation_count.fetch_add(1, std::memory_order_relaxed);
  ++bench::t_allocation_count;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  bench::g_allocation_count.fetch_add(1, std::memory_order_relaxed);
  ++bench::t_allocation_count;
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
