#include "gui/runtime/sender.h"

#include "gui/messages/message.h"

#include <SDL_events.h>

namespace tavro::gui {

bool GuiSender::send(Message message) const {
  if (sender_.send(std::move(message))) return false;
  if (wake_ && wake_->event_type != 0 && !wake_->pending.exchange(true)) {
    SDL_Event event{};
    event.type = wake_->event_type;
    // A failed push clears the flag again; the next send or wake drains.
    if (SDL_PushEvent(&event) != 1) wake_->pending.store(false);
  }
  return true;
}

void clear_wake(WakeState& wake) { wake.pending.store(false); }

}  // namespace tavro::gui
