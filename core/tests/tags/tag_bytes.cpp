/*
 * Builds tags, MP4 boxes and image headers as byte strings, and adds items or chunks to MP4 and
 * RIFF files on disk. The integer writers are the base: frame, item and box builders put them
 * before a payload, and the tag builders join the finished pieces and state the total size. The
 * two functions that edit files read the whole file, insert the new bytes, correct the sizes
 * around them and write it back. Sizes are narrowed to 32 bits, so inputs are expected to be of
 * fixture size.
 */
#include "tag_bytes.h"

#include "support/temp_dir.h"

#include <stdexcept>

namespace tavro_test::tag_bytes {
namespace {

// Stores seven bits per byte, lowest group last, so no byte has its top bit set. 200 is 1 * 128 +
// 72 and gives 00 00 01 48. Only the low 28 bits fit.
std::string syncsafe(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0x7f);
    v >>= 7;
  }
  return out;
}

// The size leaves out the ten-byte frame header. It is syncsafe in version 2.4 but plain
// big-endian in 2.3, so a 200-byte body is written as 00 00 00 C8 there. The two zero bytes are
// the flags.
std::string id3_frame(int version, std::string_view id, std::string_view body) {
  const auto size = static_cast<std::uint32_t>(body.size());
  return std::string(id) + (version == 4 ? syncsafe(size) : be32(size)) + std::string(2, '\0') + std::string(body);
}

char text_encoding(int version) { return version == 4 ? '\x03' : '\x00'; }

// Each byte goes through unsigned char first, as a negative char would otherwise spread its sign
// over the higher bytes. The caller must make sure that four bytes exist at pos.
std::uint32_t read_be32(const std::string& s, std::size_t pos) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[pos + 3]));
}

// Finds the child box `type` among the boxes in [begin, end); returns its
// offset or npos.
std::size_t find_box(const std::string& data, std::size_t begin, std::size_t end, std::string_view type) {
  std::size_t pos = begin;
  while (pos + 8 <= end) {
    const std::uint32_t size = read_be32(data, pos);
    // A box size includes its eight-byte header. A smaller one, such as 0, would keep the loop
    // from moving on, and one that passes the end would lead the search out of the parent.
    if (size < 8 || pos + size > end) return std::string::npos;
    if (std::string_view(data).substr(pos + 4, 4) == type) return pos;
    pos += size;
  }
  return std::string::npos;
}

// Overwrites the four size bytes without changing the length of the data, so offsets found earlier
// stay valid.
void grow_box(std::string& data, std::size_t box, std::size_t by) {
  const std::string size = be32(read_be32(data, box) + static_cast<std::uint32_t>(by));
  data.replace(box, 4, size);
}

}  // namespace

std::string be16(std::uint32_t v) { return {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)}; }

std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v >> 16 & 0xff),
          static_cast<char>(v >> 24 & 0xff)};
}

std::string id3_text(int version, std::string_view id, std::string_view text) {
  return id3_frame(version, id, std::string(1, text_encoding(version)) + std::string(text));
}

std::string id3_txxx(int version, std::string_view description, std::string_view value) {
  // The zero byte separates the description from the value.
  return id3_frame(version, "TXXX",
                   std::string(1, text_encoding(version)) + std::string(description) + '\0' + std::string(value));
}

std::string id3_uslt(int version, std::string_view text) {
  // Encoding, language, empty description, then the text.
  return id3_frame(version, "USLT", std::string(1, text_encoding(version)) + "eng" + '\0' + std::string(text));
}

std::string id3_apic(int version, std::string_view mime, std::uint8_t type, std::string_view data) {
  std::string body(1, '\0');  // Latin-1 description
  body += std::string(mime) + '\0';
  body += static_cast<char>(type);
  body += '\0';  // empty description
  body += std::string(data);
  return id3_frame(version, "APIC", body);
}

std::string id3v2_tag(int version, const std::vector<std::string>& frames) {
  std::string body;
  for (const auto& frame : frames) body += frame;
  // After "ID3" come the major version, the revision and the flags. The syncsafe size counts the
  // frames but not this ten-byte header.
  return std::string("ID3") + static_cast<char>(version) + '\0' + '\0' + syncsafe(static_cast<std::uint32_t>(body.size())) +
         body;
}

std::string ape_tag(const std::vector<ApeItem>& items) {
  std::string body;
  for (const auto& item : items) {
    body += le32(static_cast<std::uint32_t>(item.value.size()));
    // The item's type sits from bit 1 of the flags upwards: 0 is text and 1 is binary, hence 1 <<
    // 1.
    body += le32(item.binary ? 1u << 1 : 0u);
    body += item.key + '\0';
    body += item.value;
  }
  const auto count = static_cast<std::uint32_t>(items.size());
  // The stated size covers the items and the 32-byte footer but not the header. One item "Title" =
  // "Other" takes 4 + 4 + 6 + 5 = 19 bytes, so both blocks state 51.
  const auto size = static_cast<std::uint32_t>(body.size() + 32);
  constexpr std::uint32_t kHasHeader = 1u << 31;
  constexpr std::uint32_t kIsHeader = 1u << 29;
  auto block = [&](std::uint32_t flags) {
    return std::string("APETAGEX") + le32(2000) + le32(size) + le32(count) + le32(flags) + std::string(8, '\0');
  };
  return block(kHasHeader | kIsHeader) + body + block(kHasHeader);
}

std::string id3v1_tag(std::string_view title, std::string_view artist, std::string_view album,
                      std::string_view year, std::uint8_t track, std::uint8_t genre) {
  // Cuts longer text and pads shorter text with zeros, so each field keeps its fixed width.
  auto field = [](std::string_view s, std::size_t n) {
    std::string out(s.substr(0, n));
    out.resize(n, '\0');
    return out;
  };
  // The zero byte after the 28-byte comment marks version 1.1 and makes the next byte a track
  // number. The sum is 3 + 30 + 30 + 30 + 4 + 28 + 3 = 128.
  return "TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4) + field("", 28) + '\0' +
         static_cast<char>(track) + static_cast<char>(genre);
}

std::string mp4_box(std::string_view type, std::string_view payload) {
  return be32(static_cast<std::uint32_t>(payload.size() + 8)) + std::string(type) + std::string(payload);
}

std::string mp4_text_item(std::string_view atom, std::string_view value) {
  return mp4_box(atom, mp4_box("data", be32(1) + be32(0) + std::string(value)));
}

std::string mp4_freeform_item(std::string_view name, std::string_view value) {
  const std::string version_flags(4, '\0');
  return mp4_box("----", mp4_box("mean", version_flags + "com.apple.iTunes") + mp4_box("name", version_flags + std::string(name)) +
                             mp4_box("data", be32(1) + be32(0) + std::string(value)));
}

void mp4_add_items(const std::filesystem::path& file, const std::vector<std::string>& items) {
  std::string data = read_file(file);
  const std::size_t mdat = find_box(data, 0, data.size(), "mdat");
  const std::size_t moov = find_box(data, 0, data.size(), "moov");
  if (moov == std::string::npos || mdat == std::string::npos || moov < mdat) {
    throw std::runtime_error("mp4 fixture: moov must follow mdat");
  }
  // Children begin eight bytes after the start of their parent, and the parent's own size limits
  // the search.
  const std::size_t udta = find_box(data, moov + 8, moov + read_be32(data, moov), "udta");
  if (udta == std::string::npos) throw std::runtime_error("mp4 fixture: no udta");
  const std::size_t meta = find_box(data, udta + 8, udta + read_be32(data, udta), "meta");
  if (meta == std::string::npos) throw std::runtime_error("mp4 fixture: no meta");
  // meta is a full box: version and flags come before its children.
  const std::size_t ilst = find_box(data, meta + 12, meta + read_be32(data, meta), "ilst");
  if (ilst == std::string::npos) throw std::runtime_error("mp4 fixture: no ilst");
  std::string added;
  for (const auto& item : items) added += item;
  data.insert(ilst + read_be32(data, ilst), added);
  // The new bytes lie at the end of ilst and so inside all four boxes, each of which must grow by
  // the same amount. The boxes start before the insertion point, so their offsets still hold.
  for (const std::size_t box : {ilst, meta, udta, moov}) grow_box(data, box, added.size());
  write_file(file, data);
}

void riff_append_chunk(const std::filesystem::path& file, std::string_view id, std::string_view chunk) {
  std::string data = read_file(file);
  // RIFF chunks start at even offsets. A padding byte is not counted in its chunk's size, but it
  // is in the size of the whole file, which leaves out only the first eight bytes.
  if (data.size() % 2 != 0) data += '\0';
  data += std::string(id) + le32(static_cast<std::uint32_t>(chunk.size())) + std::string(chunk);
  if (chunk.size() % 2 != 0) data += '\0';
  data.replace(4, 4, le32(static_cast<std::uint32_t>(data.size() - 8)));
  write_file(file, data);
}

std::string png_bytes(std::uint32_t width, std::uint32_t height) {
  // The IHDR length of 13 is two four-byte dimensions and the five bytes after them.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
         std::string("\x08\x02\x00\x00\x00", 5) + std::string(64, '\0');
}

std::string jpeg_bytes(std::uint32_t width, std::uint32_t height) {
  const std::string app0 = std::string("\xFF\xE0", 2) + be16(16) + std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
  // As in any JPEG frame header, height is written before width.
  const std::string sof0 = std::string("\xFF\xC0", 2) + be16(17) + '\x08' + be16(height) + be16(width) + '\x03' +
                           std::string(9, '\x11');
  return std::string("\xFF\xD8", 2) + app0 + sof0 + std::string("\xFF\xDA", 2) + be16(2) + std::string(32, '\x55') +
         std::string("\xFF\xD9", 2);
}

}  // namespace tavro_test::tag_bytes
