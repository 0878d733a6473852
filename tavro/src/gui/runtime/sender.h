#pragma once
// The sending end of the window's one message channel. A send queues the
// message and wakes the window's event loop with one SDL user event, but
// only when no wake is pending: the loop clears the flag before it drains the
// channel, so N messages cost one SDL event and nothing strands.
//
// Threads: any thread may send (the channel's mutex orders the queue; the
// wake flag is atomic). Only the window thread drains and clears.

#include "base/channel.h"
#include "gui/messages/message.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace tavro::gui {

struct WakeState {
  std::atomic<bool> pending{false};
  // The SDL user event type; 0 sends no event (tests, and before the window
  // exists).
  std::atomic<std::uint32_t> event_type{0};
};

class GuiSender {
 public:
  GuiSender(tavro_core::base::Sender<Message> sender, std::shared_ptr<WakeState> wake)
      : sender_(std::move(sender)), wake_(std::move(wake)) {}

  // Never blocks. False when the window is gone (the message is dropped).
  bool send(Message message) const;

 private:
  tavro_core::base::Sender<Message> sender_;
  std::shared_ptr<WakeState> wake_;
};

// Called by the window thread before it drains the channel.
void clear_wake(WakeState& wake);

}  // namespace tavro::gui
