// The comment header of an Ogg Opus stream, read with a small packet reader
// of our own: the R128 gains must come from the header as stored.

#include "tags/items.h"

#include <algorithm>

namespace tavro_core::tags {
namespace {

// A comment header may hold embedded pictures; anything larger is refused
// rather than held in memory.
constexpr std::size_t kMaxPacket = 64 * 1024 * 1024;

// The first two packets of the stream of the file's first page; none when the
// file is not Ogg or ends before them.
std::optional<std::vector<std::string>> first_two_packets(int fd) {
  std::vector<std::string> packets;
  std::string current;
  std::optional<std::uint32_t> serial;
  std::int64_t offset = 0;
  while (packets.size() < 2) {
    const std::string header = read_at(fd, offset, 27);
    if (header.size() < 27 || !header.starts_with("OggS")) return std::nullopt;
    const std::size_t segments = byte_at(header, 26);
    const std::string lacing = read_at(fd, offset + 27, segments);
    if (lacing.size() < segments) return std::nullopt;
    std::size_t body_size = 0;
    for (std::size_t i = 0; i < segments; ++i) body_size += byte_at(lacing, i);
    const std::int64_t body_at = offset + 27 + static_cast<std::int64_t>(segments);
    offset = body_at + static_cast<std::int64_t>(body_size);

    const std::uint32_t page_serial = le32(header, 14);
    if (!serial) serial = page_serial;
    if (page_serial != *serial) continue;  // another stream multiplexed in

    const std::string body = read_at(fd, body_at, body_size);
    if (body.size() < body_size) return std::nullopt;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < segments && packets.size() < 2; ++i) {
      const std::size_t length = byte_at(lacing, i);
      current.append(body, pos, length);
      pos += length;
      if (current.size() > kMaxPacket) return std::nullopt;
      // A lacing value below 255 ends the packet.
      if (length < 255) {
        packets.push_back(std::move(current));
        current.clear();
      }
    }
  }
  return packets;
}

std::optional<std::vector<VorbisComment>> parse_comments(std::string_view data) {
  std::size_t pos = 0;
  auto length = [&]() -> std::optional<std::uint32_t> {
    if (data.size() - pos < 4) return std::nullopt;
    const std::uint32_t n = le32(data, pos);
    pos += 4;
    if (data.size() - pos < n) return std::nullopt;
    return n;
  };
  const auto vendor = length();
  if (!vendor) return std::nullopt;
  pos += *vendor;
  if (data.size() - pos < 4) return std::nullopt;
  const std::uint32_t count = le32(data, pos);
  pos += 4;
  std::vector<VorbisComment> out;
  out.reserve(std::min<std::size_t>(count, (data.size() - pos) / 4));
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto n = length();
    if (!n) return std::nullopt;
    const std::string_view entry = data.substr(pos, *n);
    pos += *n;
    const std::size_t eq = entry.find('=');
    // A comment without "=" names nothing; the others still count.
    if (eq == std::string_view::npos) continue;
    out.push_back({std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
  }
  return out;
}

}  // namespace

std::optional<std::vector<VorbisComment>> read_opus_comments(const std::filesystem::path& path) {
  const auto file = open_regular_file(path);
  if (!file) return std::nullopt;
  const auto packets = first_two_packets(file->fd());
  if (!packets) return std::nullopt;
  if (!(*packets)[0].starts_with("OpusHead") || !(*packets)[1].starts_with("OpusTags")) return std::nullopt;
  return parse_comments(std::string_view((*packets)[1]).substr(8));
}

}  // namespace tavro_core::tags
