#pragma once
// Tags and images built byte by byte, for the cases that no command-line
// writer makes: APE and ID3v1 beside ID3v2, undeclared picture types,
// MP4 freeform atoms, RIFF chunks, image headers of a chosen size.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro_test::tag_bytes {

std::string be16(std::uint32_t v);
std::string be32(std::uint32_t v);
std::string le32(std::uint32_t v);

// ID3v2 frames for a tag of `version` 3 or 4. Texts are ASCII for version 3
// (Latin-1 encoding) and UTF-8 for version 4.
std::string id3_text(int version, std::string_view id, std::string_view text);
std::string id3_txxx(int version, std::string_view description, std::string_view value);
std::string id3_uslt(int version, std::string_view text);
std::string id3_apic(int version, std::string_view mime, std::uint8_t type, std::string_view data);
std::string id3v2_tag(int version, const std::vector<std::string>& frames);

// An APEv2 tag with header and footer. Items are (key, value) texts, or
// binary when `binary` is set.
struct ApeItem {
  std::string key;
  std::string value;
  bool binary = false;
};
std::string ape_tag(const std::vector<ApeItem>& items);

// The 128-byte ID3v1.1 tag.
std::string id3v1_tag(std::string_view title, std::string_view artist, std::string_view album,
                      std::string_view year, std::uint8_t track, std::uint8_t genre);

// An MP4 box, an ilst text item (a "data" child of type UTF-8) and an iTunes
// freeform item ("----" with "mean", "name" and "data").
std::string mp4_box(std::string_view type, std::string_view payload);
std::string mp4_text_item(std::string_view atom, std::string_view value);
std::string mp4_freeform_item(std::string_view name, std::string_view value);

// Appends items to moov/udta/meta/ilst of an MP4 file whose moov follows its
// media data (so no chunk offset moves). Throws when the boxes are missing.
void mp4_add_items(const std::filesystem::path& file, const std::vector<std::string>& items);

// Appends a chunk to a RIFF file and corrects the RIFF size.
void riff_append_chunk(const std::filesystem::path& file, std::string_view id, std::string_view data);

// Image headers that state a size, padded to look like a whole image.
std::string png_bytes(std::uint32_t width, std::uint32_t height);
std::string jpeg_bytes(std::uint32_t width, std::uint32_t height);

}  // namespace tavro_test::tag_bytes
