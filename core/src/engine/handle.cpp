/*
 * Starts the engine's thread and gives its owner a handle to steer it. Commands travel one way
 * over a channel, events come back over another, and the status is an object both sides share.
 * start_engine wires these together; the thread's body then owns the engine and the receiving end
 * of the commands until it finishes. A handle closes in a fixed order: Quit, let go of the sender,
 * join.
 */
#include "engine/handle.h"

#include "base/log.h"

#include <exception>
#include <utility>

namespace tavro_core::engine {

EngineHandle::EngineHandle(base::Sender<EngineCommand> commands, std::shared_ptr<SharedStatus> status,
                           std::optional<base::NamedThread> thread)
    : commands_(std::move(commands)), status_(std::move(status)), thread_(std::move(thread)) {}

EngineHandle& EngineHandle::operator=(EngineHandle&& other) noexcept {
  // Assigning a handle to itself must not stop its own engine.
  if (this != &other) {
    quit_and_join();
    commands_ = std::move(other.commands_);
    status_ = std::move(other.status_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

EngineHandle::~EngineHandle() { quit_and_join(); }

void EngineHandle::quit_and_join() {
  if (commands_) (void)commands_.send(command::Quit{});  // an engine already gone needs no Quit
  // The engine keeps a sender of its own for preloading, so letting go of this one does not by
  // itself close the channel; the request to end is the Quit sent before.
  commands_ = base::Sender<EngineCommand>();
  if (thread_) {
    thread_->join();
    // Without a thread left in the handle, a later call, such as the destructor's after an
    // assignment, does not join twice.
    thread_.reset();
  }
}

void EngineHandle::send(EngineCommand command) const {
  // The result of send tests true when the command could not be delivered.
  if (commands_.send(std::move(command))) log::error("tavro_core::engine", "engine thread is not running");
}

void EngineHandle::set_levels(SharedLevels levels) const { send(command::SetLevels{std::move(levels)}); }
void EngineHandle::set_volume(float volume) const { send(command::SetVolume{volume}); }
void EngineHandle::set_transition(TransitionSetting transition) const { send(command::SetTransition{transition}); }
void EngineHandle::set_replay_gain(GainSettings settings) const { send(command::SetReplayGain{settings}); }
void EngineHandle::resume() const { send(command::Resume{}); }
void EngineHandle::seek(std::chrono::nanoseconds position) const { send(command::Seek{position}); }
void EngineHandle::stop() const { send(command::Stop{}); }
void EngineHandle::pause() const { send(command::Pause{}); }
void EngineHandle::set_eq(const persist::EqSettings& settings) const { send(command::SetEq{settings}); }

// A handle without a status object answers with a default EngineStatus.
EngineStatus EngineHandle::status() const { return status_ ? status_->get() : EngineStatus{}; }

std::expected<StartedEngine, std::string> start_engine(OutputOpener opener) {
  auto [command_sender, command_receiver] = base::channel<EngineCommand>();
  auto [event_sender, event_receiver] = base::channel<EngineEvent>();
  auto status = std::make_shared<SharedStatus>();
  auto tap = std::make_shared<Tap>();
  // Command sender, event sender and status are copied here because each is needed again: the
  // first and last go to the handle, the event sender to the thread's body, which must still
  // report after the engine is gone.
  auto engine = std::make_shared<Engine>(command_sender, std::move(opener), event_sender, status, tap);
  auto commands = std::make_shared<base::Receiver<EngineCommand>>(std::move(command_receiver));
  auto thread = base::NamedThread::start(
      "tavro-engine",
      [engine = std::move(engine), commands = std::move(commands), events = std::move(event_sender), status]() mutable {
        bool failed = false;
        try {
          // Whatever run throws ends in the handlers below as a log line and an Error event, so
          // the clean-up after them runs either way.
          engine->run(*commands);
        } catch (const std::exception& e) {
          failed = true;
          log::error("tavro_core::engine", "engine thread failed: {}", e.what());
          (void)events.send(event::Error{std::string("engine failed: ") + e.what()});
        } catch (...) {
          failed = true;
          log::error("tavro_core::engine", "engine thread failed");
          (void)events.send(event::Error{"engine failed"});
        }
        // The output closes and every source goes here, on this thread,
        // before the owner's join returns.
        engine.reset();
        commands.reset();
        // A failed engine must not go on claiming that it plays.
        if (failed) {
          // The status changes before the event goes out, so an owner that reads it on receiving
          // Stopped already finds the new state.
          status->update([](EngineStatus& s) {
            s.state = PlayState::Stopped;
            s.output.reset();
          });
          (void)events.send(event::State{PlayState::Stopped});
        }
      });
  if (!thread) return std::unexpected(std::move(thread.error()));
  return StartedEngine{EngineHandle(std::move(command_sender), std::move(status), std::move(*thread)),
                       std::move(event_receiver), std::move(tap)};
}

}  // namespace tavro_core::engine
