#pragma once
// Folding several hashes into one for unordered containers' keys.

#include <cstddef>

namespace tavro_core::base {

// `seed` with `value` folded in (the golden-ratio mix, so order matters).
constexpr std::size_t hash_mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

}  // namespace tavro_core::base
