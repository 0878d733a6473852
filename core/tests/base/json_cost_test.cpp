// The kept-size bound of a parse against what the kept document really
// takes from the allocator: every block of this program goes through the
// counting operator new below, which charges it as the C library rounds it.

#include "base/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Counted only on the thread that measures, while it measures.
thread_local bool t_counting = false;
std::atomic<std::int64_t> g_live{0};

// Each block carries its charge in front, so delete knows what to take back.
constexpr std::size_t kHeader = 16;

std::int64_t block_of(std::size_t n) {
  return static_cast<std::int64_t>(std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}));
}

void* counted_new(std::size_t n) {
  auto* raw = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!raw) return nullptr;
  const std::int64_t charge = t_counting ? block_of(n) : 0;
  std::memcpy(raw, &charge, sizeof charge);
  g_live.fetch_add(charge, std::memory_order_relaxed);
  return raw + kHeader;
}

void counted_delete(void* p) {
  if (!p) return;
  auto* raw = static_cast<unsigned char*>(p) - kHeader;
  std::int64_t charge = 0;
  std::memcpy(&charge, raw, sizeof charge);
  g_live.fetch_sub(charge, std::memory_order_relaxed);
  std::free(raw);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (void* p = counted_new(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new[](std::size_t n) {
  if (void* p = counted_new(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
#pragma GCC diagnostic pop

namespace tavro_core::base {
namespace {

// The bytes the parsed document of `text` holds on the heap.
std::int64_t real_cost(const std::string& text) {
  t_counting = true;
  const std::int64_t before = g_live.load();
  auto parsed = parse_described(text);
  const std::int64_t after = g_live.load();
  t_counting = false;
  EXPECT_TRUE(parsed) << parsed.error();
  return after - before;
}

// The smallest bound that takes `text`: the parser's estimate of its cost.
std::uint64_t estimated_cost(const std::string& text) {
  std::uint64_t refused = 0;
  std::uint64_t taken = std::uint64_t{1} << 26;
  while (taken - refused > 1) {
    JsonLimits limits;
    limits.max_bytes = refused + (taken - refused) / 2;
    (parse_described(text, limits) ? taken : refused) = limits.max_bytes;
  }
  return taken;
}

std::string repeated(const std::string& element, int times, const char* open = "[", const char* close = "]") {
  std::string out = open;
  for (int i = 0; i < times; ++i) {
    if (i) out += ',';
    out += element;
  }
  return out + close;
}

TEST(JsonCost, TheBoundChargesWhatTheAllocatorGives) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string members;
  for (int i = 0; i < 1000; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"x\"";
  std::string long_keys;
  for (int i = 0; i < 1000; ++i) {
    long_keys += (i ? ",\"" : "\"") + std::string(40, 'k') + std::to_string(i) + "\":[true]";
  }
  const Case cases[] = {
      {"short strings", repeated(R"("ab")", 1000)},
      {"strings of 15 bytes", repeated('"' + std::string(15, 's') + '"', 2000)},
      {"strings of 16 bytes", repeated('"' + std::string(16, 's') + '"', 2000)},
      {"long strings", repeated('"' + std::string(300, 'l') + '"', 1000)},
      {"numbers", repeated("12345", 1000)},
      {"small objects", repeated(R"({"a":1,"b":"x","c":null})", 2000)},
      {"nested arrays", repeated("[[1],[]]", 2000)},
      {"an object of short keys", "{" + members + "}"},
      {"an object of long keys", "{" + long_keys + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t real = real_cost(c.text);
    const std::uint64_t estimate = estimated_cost(c.text);
    ASSERT_GT(real, 0);
    // Never less than the truth, so the bound holds; at most twice it (an
    // array's slack is charged in full), so the bound is not a fiction.
    EXPECT_GE(estimate, static_cast<std::uint64_t>(real));
    EXPECT_LE(estimate, 2 * static_cast<std::uint64_t>(real));
  }
}

}  // namespace
}  // namespace tavro_core::base
