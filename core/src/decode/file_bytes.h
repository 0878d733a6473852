#pragma once
// Small reads of our own from an open file (the MP4 and MP3 header readers),
// at explicit offsets, so the descriptor's position is never moved.

#include <cstddef>
#include <cstdint>

namespace tavro_core::decode {

// Reads exactly `n` bytes at `pos`, retrying interrupted reads: 0 on
// success, -1 when the file ends first, else the errno of the failure.
int pread_exact(int fd, std::uint64_t pos, void* into, std::size_t n);

inline std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

}  // namespace tavro_core::decode
