/*
 * Answers each request for a file's tags or cover with one message, reading the file on the
 * calling thread, so answers leave in the order the requests came.
 */
#include "gui/workers/meta.h"

#include <memory>
#include <type_traits>
#include <variant>

namespace tavro::gui {

namespace tags = tavro_core::tags;

void run_meta(tavro_core::base::Receiver<MetaRequest>& requests, const std::function<bool(Message)>& send) {
  while (auto request = requests.recv()) {
    Message answer = std::visit(
        [](auto&& r) -> Message {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, meta::Tags>) {
            // Stays null when the read fails; the answer still goes out with its path, so the
            // receiver can tell which file had nothing to show.
            std::shared_ptr<const tags::TrackTags> read;
            if (auto t = tags::read_tags(r.path)) read = std::make_shared<const tags::TrackTags>(std::move(*t));
            return msg::TagsArrived{std::move(r.path), std::move(read)};
          } else {
            std::shared_ptr<const Picture> picture;
            if (auto p = tags::read_picture(r.path)) picture = std::make_shared<const Picture>(Picture{std::move(*p)});
            return msg::PictureArrived{std::move(r.path), std::move(picture)};
          }
        },
        std::move(*request));
    if (!send(std::move(answer))) return;
  }
}

}  // namespace tavro::gui
