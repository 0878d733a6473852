// Cover pictures: the embedded choice, image files beside the song, and the
// few header bytes that tell an image's kind and size.

#include "tags/tags.h"

#include "base/text.h"
#include "tags/items.h"

#include <array>
#include <string_view>

namespace tavro_core::tags {
namespace {

// Larger image files beside a song are not covers worth holding in memory.
constexpr std::uint64_t kMaxFolderCover = 32ull * 1024 * 1024;

constexpr std::string_view kJpegMagic("\xFF\xD8\xFF", 3);
constexpr std::string_view kPngMagic("\x89PNG", 4);

// The whole file, or none when it cannot be read, is not a regular file or
// is too large.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t limit) {
  const auto file = open_regular_file(path);
  if (!file || file->size() > limit) return std::nullopt;
  std::string data = read_at(file->fd(), 0, static_cast<std::size_t>(file->size()));
  if (data.size() != file->size()) return std::nullopt;
  return data;
}

std::optional<CoverPicture> read_cover_file(const std::filesystem::path& path, std::string mime) {
  auto data = read_small_file(path, kMaxFolderCover);
  if (!data || !looks_like_image(*data)) return std::nullopt;
  return CoverPicture{std::move(mime), std::move(*data), path};
}

struct NameParts {
  std::string stem;       // before the last ".", ASCII lower case
  std::string extension;  // after it; empty without a "."
  bool has_dot = false;
};

NameParts split_name(const std::filesystem::path& file) {
  const std::string name = text::ascii_lower(file.filename().native());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, {}, false};
  return {name.substr(0, dot), name.substr(dot + 1), true};
}

std::uint64_t area(const std::pair<std::uint32_t, std::uint32_t>& size) {
  return static_cast<std::uint64_t>(size.first) * size.second;
}

}  // namespace

bool looks_like_image(std::string_view data) {
  return data.starts_with(kJpegMagic) || data.starts_with(kPngMagic) || data.starts_with("GIF8") ||
         data.starts_with("BM") || (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP");
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(std::string_view data) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  auto non_zero = [](std::uint32_t w, std::uint32_t h) -> std::optional<Size> {
    if (w == 0 || h == 0) return std::nullopt;
    return Size{w, h};
  };
  if (data.size() >= 24 && data.starts_with(kPngMagic) && data.substr(12, 4) == "IHDR") {
    return non_zero(be32(data, 16), be32(data, 20));
  }
  if (data.size() < 6 || !data.starts_with(kJpegMagic)) return std::nullopt;
  std::size_t pos = 2;
  while (pos + 4 <= data.size()) {
    if (byte_at(data, pos) != 0xFF) return std::nullopt;
    const std::uint32_t marker = byte_at(data, pos + 1);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {  // no length
      pos += 2;
      continue;
    }
    if (marker == 0xFF) {  // fill byte
      pos += 1;
      continue;
    }
    const bool start_of_frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (start_of_frame) {
      if (pos + 9 > data.size()) return std::nullopt;
      return non_zero(be16(data, pos + 7), be16(data, pos + 5));
    }
    if (marker == 0xDA) return std::nullopt;  // image data before any frame header
    const std::uint32_t length = be16(data, pos + 2);
    if (length < 2) return std::nullopt;
    pos += 2 + length;
  }
  return std::nullopt;
}

std::expected<std::vector<std::filesystem::path>, std::error_code> folder_files(const std::filesystem::path& folder) {
  std::error_code list_error;
  std::filesystem::directory_iterator it(folder, list_error);
  if (list_error) return std::unexpected(list_error);
  std::vector<std::filesystem::path> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(list_error)) {
    std::error_code stat_error;
    const auto status = std::filesystem::status(it->path(), stat_error);
    if (stat_error || std::filesystem::is_directory(status)) continue;
    out.push_back(it->path());
  }
  if (list_error) return std::unexpected(list_error);
  return out;
}

std::optional<CoverPicture> folder_cover(const std::filesystem::path& song) {
  const std::filesystem::path folder = song.parent_path();
  if (folder.empty()) return std::nullopt;
  const auto files = folder_files(folder);
  if (!files) return std::nullopt;

  std::vector<NameParts> names;
  names.reserve(files->size());
  for (const auto& file : *files) names.push_back(split_name(file));

  // Named covers: stems in order, within each the extensions in order. Only
  // the first file of a stem and extension is tried.
  static constexpr std::array<std::string_view, 4> kStems = {"cover", "folder", "front", "album"};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kExtensions = {
      {{"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"}}};
  for (const auto stem : kStems) {
    for (const auto& [extension, mime] : kExtensions) {
      for (std::size_t i = 0; i < files->size(); ++i) {
        if (!names[i].has_dot || names[i].stem != stem || names[i].extension != extension) continue;
        if (auto cover = read_cover_file((*files)[i], std::string(mime))) return cover;
        break;
      }
    }
  }

  // Covers that media players leave behind. A name that is not UTF-8 is
  // tried as an empty one, which matches nothing.
  using Pattern = bool (*)(std::string_view);
  static constexpr std::array<Pattern, 3> kPatterns = {
      [](std::string_view n) { return n.starts_with("albumart_") && n.ends_with("_large.jpg"); },
      [](std::string_view n) { return n == "albumartsmall.jpg"; },
      [](std::string_view n) { return n.starts_with("albumart_") && n.ends_with("_small.jpg"); },
  };
  for (const Pattern matches : kPatterns) {
    for (const auto& file : *files) {
      const std::string name = file.filename().native();
      if (!text::is_valid_utf8(name) || !matches(text::ascii_lower(name))) continue;
      if (auto cover = read_cover_file(file, "image/jpeg")) return cover;
      break;
    }
  }
  return std::nullopt;
}

std::optional<CoverPicture> read_picture(const std::filesystem::path& path) {
  auto file = open_file(path, true);
  if (!file) return folder_cover(path);

  // The tags in reader order; a front cover first, else any image.
  EmbeddedPicture* chosen = nullptr;
  for (const bool front_only : {true, false}) {
    for (auto& tag : file->tags) {
      for (auto& picture : tag.pictures) {
        if ((!front_only || picture.type == kFrontCover) && looks_like_image(picture.data)) {
          chosen = &picture;
          break;
        }
      }
      if (chosen != nullptr) break;
    }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr) return folder_cover(path);

  std::string mime;
  if (chosen->mime && !chosen->mime->empty()) {
    mime = *chosen->mime;
  } else if (chosen->data.starts_with(kJpegMagic)) {
    mime = "image/jpeg";
  } else if (chosen->data.starts_with(kPngMagic)) {
    mime = "image/png";
  } else {
    // An undeclared picture of another kind cannot be served.
    return folder_cover(path);
  }
  CoverPicture embedded{std::move(mime), std::move(chosen->data), std::nullopt};

  auto folder = folder_cover(path);
  if (folder) {
    const auto folder_size = image_size(folder->data);
    const auto embedded_size = image_size(embedded.data);
    if (folder_size && embedded_size && area(*folder_size) > area(*embedded_size)) return folder;
  }
  return embedded;
}

}  // namespace tavro_core::tags
