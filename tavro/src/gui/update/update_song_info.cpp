// The information arms: the info thread's answers and the links of the card.

#include "gui/app/app.h"
#include "gui/app/info_card.h"
#include "gui/app/update_areas.h"
#include "gui/platform/desktop.h"

#include <variant>

namespace tavro::gui {

namespace {

// An answer with neither part is the trouble it notes, or still looking
// while the server is; any other answer is shown as it is.
InfoCardState state_of(const std::shared_ptr<const InfoAnswer>& answer) {
  const bool neither = !answer->info.artist && !answer->info.song;
  if (neither && answer->note && !answer->note->empty()) return info_card::Trouble{*answer->note, answer->pending};
  if (neither && answer->pending) return info_card::LookingUp{};
  return info_card::Found{answer};
}

}  // namespace

ArmResult update_song_info(App& app, InfoMsg&& message) {
  if (auto* arrived = std::get_if<msg::InfoArrived>(&message)) {
    // Only the answer for the song asked about counts; a late one for the
    // last song is dropped.
    if (!arrived->info || !app.song_info.path || !(*app.song_info.path == arrived->path)) return {};
    app.song_info.state = state_of(arrived->info);
  } else if (auto* link = std::get_if<msg::OpenLink>(&message)) {
    return ArmResult{open_link(link->url)};
  }
  return {};
}

}  // namespace tavro::gui
