#pragma once
// Cover pictures on screen: decoded off the window thread into the runtime's
// texture cache, under a key that changes with every new picture.

#include "gui/messages/common.h"
#include "gui/runtime/task.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace tavro::gui {

struct App;

// Where each cover is shown (the key's source).
inline constexpr std::uint64_t kNowPlayingCover = 1;
inline constexpr std::uint64_t kAlbumCover = 2;

// Puts `picture` into `slot` (none clears it) and returns the decoding job;
// `side` is the largest shown size in pixels.
Task show_cover(App& app, std::optional<TextureKey>& slot, std::uint64_t source,
                const std::shared_ptr<const Picture>& picture, int side);

}  // namespace tavro::gui
