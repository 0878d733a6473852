// Areas whose arms come with their own views and workers. Until each lands,
// its messages change nothing here (they are still numbered, copied and
// routed like every other message).

#include "gui/app/app.h"
#include "gui/app/overlay.h"
#include "gui/app/update_areas.h"
#include "gui/update/update_visual.h"

#include <cstddef>
#include <type_traits>
#include <variant>
#include <utility>

namespace tavro::gui {

namespace {
template <typename Variant, typename T, std::size_t I = 0>
constexpr std::size_t variant_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Variant>, T>) return I;
  else return variant_index<Variant, T, I + 1>();
}
}  // namespace

// TODO: each of these becomes its area's own file with its arms.
// The server area's messages go to three owners: uploads, the server list
// and connect form, and the fetch thread's answers.
ArmResult update_server(App& app, ServerMsg&& message) {
  const std::size_t i = message.index();
  if (i < variant_index<ServerMsg, msg::ServerAddressChanged>()) return update_uploads(app, std::move(message));
  if (i < variant_index<ServerMsg, msg::SongDownloaded>()) return update_servers(app, std::move(message));
  return update_fetch_answers(app, std::move(message));
}

// The info area's messages: song information, lyrics, and the server's
// sound profiles and radio.
ArmResult update_info(App& app, InfoMsg&& message) {
  const std::size_t i = message.index();
  if (i < variant_index<InfoMsg, msg::LyricsArrived>()) return update_song_info(app, std::move(message));
  if (i < variant_index<InfoMsg, msg::SoundProfileArrived>()) return update_lyrics(app, std::move(message));
  return update_sound_and_radio(app, std::move(message));
}

}  // namespace tavro::gui
