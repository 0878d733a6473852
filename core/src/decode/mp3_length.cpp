/*
 * Computes an MP3's trimmed length from the tag in its first frame, without decoding. It skips
 * leading ID3v2 tags, uses the frame header to find where the info tag lies, then steps over that
 * tag's optional fields to the delay and padding. Each step relies on the offset left by the one
 * before, and a failed read or check gives none.
 */
#include "decode/mp3_length.h"

#include "decode/file_bytes.h"

#include <cstring>

namespace tavro_core::decode {

namespace {

bool read_at(int fd, std::uint64_t pos, unsigned char* into, std::size_t n) {
  return pread_exact(fd, pos, into, n) == 0;
}

}  // namespace

std::optional<std::uint64_t> mp3_exact_frames_of(int fd) {
  std::uint64_t pos = 0;
  unsigned char head[10];
  // ID3v2 tags, possibly several in a row: 10-byte header, syncsafe size,
  // 10 more bytes when a footer is flagged.
  for (;;) {
    if (!read_at(fd, pos, head, 10)) return std::nullopt;
    if (std::memcmp(head, "ID3", 3) != 0) break;
    // Seven bits count per byte: size bytes 0, 0, 2, 1 give 2 × 128 + 1 = 257, so without a footer
    // the next header is 267 bytes on.
    const std::uint64_t size = (std::uint64_t{head[6]} & 0x7f) << 21 | (std::uint64_t{head[7]} & 0x7f) << 14 |
                               (std::uint64_t{head[8]} & 0x7f) << 7 | (std::uint64_t{head[9]} & 0x7f);
    pos += 10 + size + ((head[5] & 0x10) ? 10 : 0);
  }
  const std::uint32_t h = be32(head);
  if ((h & 0xffe00000u) != 0xffe00000u) return std::nullopt;
  const unsigned version = (h >> 19) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const unsigned layer = (h >> 17) & 3;    // 1: layer III
  if (version == 1 || layer != 1) return std::nullopt;
  if (((h >> 12) & 0xf) == 0xf || ((h >> 10) & 3) == 3) return std::nullopt;
  const bool mono = ((h >> 6) & 3) == 3;
  const bool mpeg1 = version == 3;
  // The tag follows the 4-byte header and the side information, so MPEG-1 stereo has it 36 bytes
  // into the frame.
  const std::uint64_t side_info = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  const std::uint64_t samples_per_frame = mpeg1 ? 1152 : 576;

  std::uint64_t at = pos + 4 + side_info;
  unsigned char tag[8];
  if (!read_at(fd, at, tag, 8)) return std::nullopt;
  if (std::memcmp(tag, "Xing", 4) != 0 && std::memcmp(tag, "Info", 4) != 0) return std::nullopt;
  const std::uint32_t flags = be32(tag + 4);
  at += 8;
  std::uint64_t frames = 0;
  if (flags & 1) {
    unsigned char n[4];
    if (!read_at(fd, at, n, 4)) return std::nullopt;
    frames = be32(n);
    at += 4;
  }
  if (flags & 2) at += 4;    // byte count
  if (flags & 4) at += 100;  // seek table
  if (flags & 8) at += 4;    // quality
  // Encoder string (9), revision, low-pass, peak (4), two gains (2 + 2),
  // flags, bit rate: then 12 bits of delay and 12 of padding.
  unsigned char lame[24];
  if (!read_at(fd, at, lame, sizeof lame)) return std::nullopt;
  if (std::memcmp(lame, "LAME", 4) != 0 && std::memcmp(lame, "Lavf", 4) != 0 && std::memcmp(lame, "Lavc", 4) != 0) {
    return std::nullopt;
  }
  // Bytes 24 04 50 (hex) split into delay 0x240 = 576 and padding 0x450 = 1104; 100 MPEG-1 frames
  // then leave 115200 − 1680 = 113520.
  const std::uint32_t pads = (std::uint32_t{lame[21]} << 16) | (std::uint32_t{lame[22]} << 8) | lame[23];
  const std::uint64_t delay = pads >> 12;
  const std::uint64_t padding = pads & 0xfff;
  const std::uint64_t total = frames * samples_per_frame;
  // Compared first because the unsigned subtraction below would wrap.
  if (frames == 0 || total < delay + padding) return std::nullopt;
  return total - delay - padding;
}

}  // namespace tavro_core::decode
