#pragma once
// "tavro-gui-bridge": turns the engine's events into window messages and,
// while music plays, gives the window its clock (a tick per 100 ms of quiet)
// and, while the visualiser is on screen, a frame pulse per 33 ms of quiet.
// Paused or stopped it blocks on the event channel and wakes for nothing.
//
// Threads: the loop runs on its own thread; it reads `visual_active`, which
// the window thread writes.

#include "base/channel.h"
#include "engine/commands.h"
#include "gui/messages/message.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tavro::gui {

// Where the bridge waits and what time it reads: the engine's channel and
// the steady clock, or a script in tests.
class BridgeSource {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~BridgeSource() = default;
  // The next event; none with `why` Timeout when `deadline` passed first, or
  // Disconnected when the engine is gone. No deadline waits without limit.
  virtual std::optional<tavro_core::engine::EngineEvent> wait(std::optional<Clock::time_point> deadline,
                                                              tavro_core::base::RecvError& why) = 0;
  virtual Clock::time_point now() = 0;
};

// The engine's event channel on the steady clock.
class ChannelBridgeSource final : public BridgeSource {
 public:
  explicit ChannelBridgeSource(tavro_core::base::Receiver<tavro_core::engine::EngineEvent> events)
      : events_(std::move(events)) {}
  std::optional<tavro_core::engine::EngineEvent> wait(std::optional<Clock::time_point> deadline,
                                                      tavro_core::base::RecvError& why) override;
  Clock::time_point now() override { return Clock::now(); }

 private:
  tavro_core::base::Receiver<tavro_core::engine::EngineEvent> events_;
};

inline constexpr std::chrono::milliseconds kTickEvery{100};
inline constexpr std::chrono::milliseconds kVisualEvery{33};

// The loop, until the engine's channel closes or `send` reports the window
// gone (false).
void run_bridge(BridgeSource& source, const std::atomic<bool>& visual_active,
                const std::function<bool(Message)>& send);

}  // namespace tavro::gui
