#pragma once
// Pictures for the views: decoded and scaled off the window thread, uploaded
// on it into a cache keyed by (source, generation), at most 32 MB, the least
// recently drawn dropped first.
//
// Threads: decode_picture runs anywhere; TextureCache on the window thread
// (it calls GL).

#include "gui/messages/common.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro::gui {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top first
};

// Decodes an image file's bytes (JPEG, PNG, …) and scales it down to fit
// within max_width × max_height (callers give twice the shown size). Null
// when the bytes are no picture it can decode.
std::shared_ptr<const DecodedPicture> decode_picture(std::string_view bytes, int max_width, int max_height);

inline constexpr std::size_t kTextureBudget = 32u * 1024u * 1024u;

class TextureCache {
 public:
  explicit TextureCache(std::size_t budget = kTextureBudget) : budget_(budget) {}
  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;
  ~TextureCache();

  // The GL texture of the key, marked as drawn in `frame`; none when absent.
  std::optional<unsigned> draw(TextureKey key, std::uint64_t frame);
  // Uploads the picture, dropping the least recently drawn textures until
  // the cache fits its budget again.
  void insert(TextureKey key, const DecodedPicture& picture, std::uint64_t frame);
  // Replaces a same-sized texture's pixels in place (one that changes every
  // frame), or uploads it anew.
  void update(TextureKey key, const DecodedPicture& picture, std::uint64_t frame);
  bool contains(TextureKey key) const;
  // Width and height of the key's texture; none when absent.
  std::optional<std::pair<int, int>> dimensions(TextureKey key) const;
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    unsigned texture = 0;
    int width = 0;
    int height = 0;
    std::uint64_t last_drawn = 0;
  };
  struct KeyHash {
    std::size_t operator()(const TextureKey& k) const { return std::hash<std::uint64_t>()(k.source * 31 + k.generation); }
  };
  void evict(TextureKey keep);

  std::unordered_map<TextureKey, Entry, KeyHash> entries_;
  std::size_t budget_;
  std::size_t bytes_ = 0;
};

}  // namespace tavro::gui
