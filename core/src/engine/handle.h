#pragma once
// The owner's side of the engine: the handle that sends commands, reads the
// status and owns "tavro-engine", and start_engine, which builds it all.
//
// A handle can also be built over any command channel and status without a
// thread (the constructor below), so code that drives the engine (the
// player) can be tested against a channel it reads itself.

#include "base/channel.h"
#include "base/thread.h"
#include "engine/commands.h"
#include "engine/engine.h"
#include "engine/status.h"
#include "engine/tap.h"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tavro_core::engine {

class EngineHandle {
 public:
  // `thread`, when given, is joined after Quit when the handle goes.
  EngineHandle(base::Sender<EngineCommand> commands, std::shared_ptr<SharedStatus> status,
               std::optional<base::NamedThread> thread = std::nullopt);
  EngineHandle(EngineHandle&&) noexcept = default;
  // The handle given up first sends Quit and joins, as on destruction.
  EngineHandle& operator=(EngineHandle&& other) noexcept;
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  // Sends Quit (silently, even when the engine is gone) and waits for
  // "tavro-engine" to end.
  ~EngineHandle();

  // Each puts one command on the channel and returns at once. A command the
  // engine can no longer take (its thread has ended) is dropped with the
  // error "engine thread is not running".
  void send(EngineCommand command) const;
  void set_levels(SharedLevels levels) const;
  void set_volume(float volume) const;
  void set_transition(TransitionSetting transition) const;
  void set_replay_gain(GainSettings settings) const;
  void resume() const;
  void seek(std::chrono::nanoseconds position) const;
  void stop() const;
  void pause() const;
  void set_eq(const persist::EqSettings& settings) const;

  // A copy of the current status, taken under its lock.
  EngineStatus status() const;

 private:
  void quit_and_join();

  base::Sender<EngineCommand> commands_;
  std::shared_ptr<SharedStatus> status_;
  std::optional<base::NamedThread> thread_;
};

// What starting the engine gives its owner: the handle, the receiving end of
// the events (for the bridge or the terminal player's loop) and the tap (for
// the visualiser).
struct StartedEngine {
  EngineHandle handle;
  base::Receiver<EngineEvent> events;
  std::shared_ptr<Tap> tap;
};

// Builds the engine with the opener and starts "tavro-engine"; fails with
// the system's reason when the thread cannot be started.
[[nodiscard]] std::expected<StartedEngine, std::string> start_engine(OutputOpener opener);

}  // namespace tavro_core::engine
