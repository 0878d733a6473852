/*
 * Relays engine events to the window and fills the quiet between them with ticks and visual
 * frames. run_bridge waits on its source: an event is forwarded and starts the wait anew, a
 * timeout sends the pulses that are due. The playing flag, taken from State events, decides
 * whether a deadline is set.
 */
#include "gui/workers/bridge.h"

#include <variant>

namespace tavro::gui {

namespace engine = tavro_core::engine;
using tavro_core::base::RecvError;

std::optional<engine::EngineEvent> ChannelBridgeSource::wait(std::optional<Clock::time_point> deadline,
                                                             RecvError& why) {
  if (!deadline) return events_.recv(&why);
  const auto left = *deadline - Clock::now();
  return events_.recv_for(left > Clock::duration::zero() ? left : Clock::duration::zero(), &why);
}

void run_bridge(BridgeSource& source, const std::atomic<bool>& visual_active,
                const std::function<bool(Message)>& send) {
  using Clock = BridgeSource::Clock;
  bool playing = false;
  Clock::time_point last_tick = source.now();
  for (;;) {
    bool visual = false;
    std::optional<Clock::time_point> deadline;
    if (playing) {
      // Read once a pass: the value that chose the wait also decides the pulse after it, and a
      // change counts from the next pass.
      visual = visual_active.load(std::memory_order_relaxed);
      const auto step = visual ? Clock::duration(kVisualEvery) : Clock::duration(kTickEvery);
      const auto now = source.now();
      // A deadline past the clock's range waits without one.
      if (now <= Clock::time_point::max() - step) deadline = now + step;
    }
    RecvError why = RecvError::Timeout;
    auto event = source.wait(deadline, why);
    if (event) {
      if (const auto* state = std::get_if<engine::event::State>(&*event)) {
        playing = state->state == engine::PlayState::Playing;
      }
      if (!send(msg::EngineEvent{std::make_shared<const engine::EngineEvent>(std::move(*event))})) return;
      continue;
    }
    if (why == RecvError::Disconnected) return;
    if (!playing) continue;  // a spurious wake of the blocking wait
    const auto now = source.now();
    const auto since = now > last_tick ? now - last_tick : Clock::duration::zero();
    // With 33 ms waits and no events the tick comes at the fourth timeout, about 132 ms after the
    // last, since 99 ms falls short. Pauses leave last_tick alone, so after a long one the first
    // timeout ticks at once.
    if (since >= kTickEvery) {
      last_tick = now;
      if (!send(msg::Tick{})) return;
    }
    if (visual && !send(msg::VisualFrame{})) return;
  }
}

}  // namespace tavro::gui
