/*
 * Gives a picture a new key at once and leaves the decoding to a job, whose TextureReady message
 * carries the same key.
 */
#include "gui/actions/covers.h"

#include "gui/app/app.h"
#include "gui/messages/message.h"
#include "gui/runtime/textures.h"
#include "gui/workers/meta.h"

#include <utility>

namespace tavro::gui {

Task show_cover(App& app, std::optional<TextureKey>& slot, std::uint64_t source,
                const std::shared_ptr<const Picture>& picture, int side) {
  if (!picture || picture->cover.data.empty()) {
    slot.reset();
    return {};
  }
  // The counter grows with each picture, so two covers shown under one source still get different
  // keys.
  const TextureKey key{source, ++app.cover_generation};
  slot = key;
  // Twice the shown size, for a zoomed window.
  return Task(Job{"cover", [key, picture, side]() -> std::optional<Message> {
                    return Message(msg::TextureReady{key, decode_picture(picture->cover.data, 2 * side, 2 * side)});
                  }});
}

}  // namespace tavro::gui
