#pragma once
// Encoder delay and real length of AAC and ALAC files in MP4 containers, read
// by a small walker of our own over the MP4 boxes: the "iTunSMPB" freeform
// tag first, else the sound track's edit list.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace tavro_core::decode {

struct GaplessInfo {
  std::uint64_t delay = 0;              // frames to drop at the start
  std::optional<std::uint64_t> frames;  // real frames after the delay

  bool operator==(const GaplessInfo&) const = default;
};

// A file read at an explicit position (no shared file offset).
struct Mp4File {
  int fd = -1;
  std::uint64_t pos = 0;
  std::uint64_t size = 0;
};

struct Mp4Error {
  std::error_code code;
  std::string_view what;  // "bad mp4 box size", "unexpected end of file" or "read failed"
};

struct Mp4Box {
  std::uint64_t payload;  // offset of the first byte after the header
  std::uint64_t end;      // offset just past the box
  char type[4];
};

// The next box of a parent ending at `parent_end`, read at the file's
// position: none when fewer than 8 bytes remain before the parent's end.
// Leaves the position after the header.
[[nodiscard]] std::expected<std::optional<Mp4Box>, Mp4Error> mp4_box_header(Mp4File& file, std::uint64_t parent_end);

// The time scale of an "mvhd" or "mdhd" box whose payload starts at the
// file's position.
[[nodiscard]] std::expected<std::uint32_t, Mp4Error> mp4_timescale(Mp4File& file);

// Parses an "iTunSMPB" value: the second piece is the delay, the fourth the
// frame count (hexadecimal). None when the value gives neither.
std::optional<GaplessInfo> parse_itunsmpb(std::string_view value);

// Delay and length of the first sound track; none when the file gives no
// non-zero value or cannot be walked (the file then plays untrimmed).
std::optional<GaplessInfo> mp4_gapless_info(const std::filesystem::path& path, std::uint32_t sample_rate);

// The same on a file already open; reads with pread, so the descriptor's
// offset is left alone.
std::optional<GaplessInfo> mp4_gapless_info_of(int fd, std::uint32_t sample_rate);

}  // namespace tavro_core::decode
