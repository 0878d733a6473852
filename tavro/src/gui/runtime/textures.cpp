/*
 * Turns picture bytes into scaled RGBA pixels and keeps GL textures of such pixels under a byte
 * budget. Decoding touches no GL and hands back a plain picture; insert or update then uploads it,
 * and draw returns the texture and stamps it with the frame number. Eviction goes by that stamp.
 * The byte count must equal the sum of width × height × 4 over the entries, so each step that adds
 * or drops an entry adjusts it too.
 */
#include "gui/runtime/textures.h"

#include <stb_image.h>
#include <stb_image_resize.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavro::gui {

namespace {

// Four bytes a pixel, widened before multiplying so that large sides don't overflow int: 300 × 200
// gives 240000.
std::size_t size_of(int w, int h) { return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4; }

unsigned upload(const DecodedPicture& p) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  // Only level 0 is uploaded, and GL's default minifying filter wants mipmaps: without this line
  // the texture would be incomplete and not sample.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, p.width, p.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, p.rgba.data());
  return tex;
}

}  // namespace

std::shared_ptr<const DecodedPicture> decode_picture(std::string_view bytes, int max_width, int max_height) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  int w = 0, h = 0, channels = 0;
  // The final 4 asks for RGBA whatever the file holds; channels receives the file's own count and
  // is not used.
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                          &w, &h, &channels, 4);
  if (!pixels) return nullptr;
  auto out = std::make_shared<DecodedPicture>();
  // The tighter side decides, and the 1.0 keeps small pictures from being enlarged: 3000 × 2000
  // into 600 × 600 gives min(1, 0.2, 0.3) = 0.2, so 600 × 400.
  const double fit = std::min({1.0, static_cast<double>(std::max(1, max_width)) / w,
                               static_cast<double>(std::max(1, max_height)) / h});
  // A very thin picture could round to no pixels: 4000 × 2 into 100 × 100 has a height of 0.05,
  // which becomes 1.
  out->width = std::max(1, static_cast<int>(std::lround(w * fit)));
  out->height = std::max(1, static_cast<int>(std::lround(h * fit)));
  out->rgba.resize(size_of(out->width, out->height));
  if (out->width == w && out->height == h) {
    std::copy(pixels, pixels + size_of(w, h), out->rgba.begin());
  } else if (!stbir_resize_uint8(pixels, w, h, 0, out->rgba.data(), out->width, out->height, 0, 4)) {
    stbi_image_free(pixels);
    return nullptr;
  }
  stbi_image_free(pixels);
  return out;
}

TextureCache::~TextureCache() {
  for (auto& [key, e] : entries_) glDeleteTextures(1, &e.texture);
}

std::optional<unsigned> TextureCache::draw(TextureKey key, std::uint64_t frame) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  it->second.last_drawn = frame;
  return it->second.texture;
}

std::optional<std::pair<int, int>> TextureCache::dimensions(TextureKey key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return std::pair{it->second.width, it->second.height};
}

bool TextureCache::contains(TextureKey key) const { return entries_.contains(key); }

void TextureCache::insert(TextureKey key, const DecodedPicture& picture, std::uint64_t frame) {
  // A picture whose buffer doesn't match its size is ignored, and a texture already under the key
  // stays.
  if (picture.width <= 0 || picture.height <= 0 || picture.rgba.size() != size_of(picture.width, picture.height)) return;
  if (auto it = entries_.find(key); it != entries_.end()) {
    glDeleteTextures(1, &it->second.texture);
    bytes_ -= size_of(it->second.width, it->second.height);
    entries_.erase(it);
  }
  entries_[key] = Entry{upload(picture), picture.width, picture.height, frame};
  bytes_ += size_of(picture.width, picture.height);
  evict(key);
}

void TextureCache::update(TextureKey key, const DecodedPicture& picture, std::uint64_t frame) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.width != picture.width || it->second.height != picture.height ||
      picture.rgba.size() != size_of(picture.width, picture.height)) {
    insert(key, picture, frame);
    return;
  }
  glBindTexture(GL_TEXTURE_2D, it->second.texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, picture.width, picture.height, GL_RGBA, GL_UNSIGNED_BYTE,
                  picture.rgba.data());
  it->second.last_drawn = frame;
}

void TextureCache::evict(TextureKey keep) {
  // The texture just added stays even when it alone is over the budget.
  while (bytes_ > budget_ && entries_.size() > 1) {
    // With two or more entries and one kept, a candidate is always found, so oldest is valid
    // below.
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == keep) continue;
      if (oldest == entries_.end() || it->second.last_drawn < oldest->second.last_drawn) oldest = it;
    }
    glDeleteTextures(1, &oldest->second.texture);
    bytes_ -= size_of(oldest->second.width, oldest->second.height);
    entries_.erase(oldest);
  }
}

}  // namespace tavro::gui
