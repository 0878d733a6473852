// AIFF keeps names in text chunks of its own beside the ID3 chunk; TagLib
// reads only the latter.

#include "tags/items.h"

#include "base/text.h"

namespace tavro_core::tags {
namespace {

// Longer text chunks are not names; they are passed over.
constexpr std::uint32_t kMaxTextChunk = 64 * 1024;
// Bounds the walk over a damaged chunk list.
constexpr int kMaxChunks = 4096;

// The standard leaves the character set open: UTF-8 when the bytes are valid
// UTF-8, else ISO 8859-1.
std::string chunk_text(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace

std::optional<TagView> read_aiff_text_chunks(int fd) {
  const std::string header = read_at(fd, 0, 12);
  if (header.size() < 12 || !header.starts_with("FORM")) return std::nullopt;
  const std::string_view kind = std::string_view(header).substr(8, 4);
  if (kind != "AIFF" && kind != "AIFC") return std::nullopt;
  const std::int64_t form_end = 8 + static_cast<std::int64_t>(be32(header, 4));

  TagView tag{TagType::AiffText, {}, {}};
  std::int64_t offset = 12;
  for (int n = 0; n < kMaxChunks && offset + 8 <= form_end; ++n) {
    const std::string chunk = read_at(fd, offset, 8);
    if (chunk.size() < 8) break;
    const std::string_view id = std::string_view(chunk).substr(0, 4);
    const std::uint32_t size = be32(chunk, 4);
    if ((id == "NAME" || id == "AUTH") && size <= kMaxTextChunk) {
      const std::string data = read_at(fd, offset + 8, size);
      if (data.size() < size) break;
      tag.items.push_back({id == "NAME" ? ItemKey::Title : ItemKey::Artist, chunk_text(data)});
    }
    // Chunks are padded to an even length.
    offset += 8 + static_cast<std::int64_t>(size) + (size & 1);
  }
  if (tag.items.empty()) return std::nullopt;
  return tag;
}

}  // namespace tavro_core::tags
