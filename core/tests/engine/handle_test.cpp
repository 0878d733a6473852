/*
 * Tests the handle that turns calls into engine commands, and above all what its destruction does.
 * The first two tests hold the receiving end of the channel themselves, so they can read what was
 * queued or close it early; the last starts a real engine on a recording device. Each lets a
 * handle die in an inner scope, because its destructor sends the final Quit and the checks after
 * the scope depend on that.
 */
#include "engine/handle.h"

#include "base/log.h"
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace tavro_core::engine {
namespace {

using namespace std::chrono_literals;

// Collects the records logged under the engine's target.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](log::Level, std::string_view target, std::string_view message) {
      if (target != "tavro_core::engine") return;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    });
  }
  // The sink holds `this`, so it must be taken out before the lines and the mutex are destroyed.
  ~LogCapture() { log::set_sink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(EngineHandle, NamedOperationsSendTheirCommandsInOrder) {
  auto [sender, receiver] = base::channel<EngineCommand>();
  auto status = std::make_shared<SharedStatus>();
  {
    EngineHandle handle(sender, status);
    handle.send(command::Play{"/music/a.flac"});
    handle.set_volume(0.25f);
    handle.set_transition({Transition::Gap, 2s});
    handle.set_replay_gain({.preamp_db = 3.0f, .mode = ReplayGainMode::Album, .prevent_clipping = false});
    handle.set_levels(std::make_shared<const library::Levels>());
    handle.set_eq({.enabled = true, .preamp_db = -2.0f, .gains_db = {}});
    handle.resume();
    handle.pause();
    handle.seek(1500ms);
    handle.stop();
    status->update([](EngineStatus& s) { s.volume = 0.25f; });
    EXPECT_EQ(handle.status().volume, 0.25f);
  }
  // The numbers are positions in the EngineCommand variant, so reordering its alternatives changes
  // this list.
  std::vector<std::size_t> kinds;
  while (auto c = receiver.try_recv()) kinds.push_back(c->index());
  // Play, SetVolume, SetTransition, SetReplayGain, SetLevels, SetEq, Resume,
  // Pause, Seek, Stop, then the Quit of the drop.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 6, 7, 8, 9, 10, 2, 3, 5, 4, 12}));
}

TEST(EngineHandle, CommandsToAnEngineThatEndedAreLoggedOnceEachAndDropIsSilent) {
  LogCapture capture;
  auto [sender, receiver] = base::channel<EngineCommand>();
  {
    EngineHandle handle(sender, std::make_shared<SharedStatus>());
    // Closed before the first send, so both commands fail and log one line each. The Quit of the
    // drop fails too but must add no third line.
    receiver.close();
    handle.resume();
    handle.set_volume(0.5f);
  }
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"engine thread is not running", "engine thread is not running"}));
}

TEST(EngineHandle, DropHandlesEverythingSentBeforeQuitAndNothingAfter) {
  auto device = tavro_test::RecordingDevice::create();
  const auto file = tavro_test::audio("part1.wav");
  auto started = start_engine(device->opener());
  ASSERT_TRUE(started.has_value()) << started.error();
  tavro_test::EventLog log(std::move(started->events));
  {
    EngineHandle handle = std::move(started->handle);
    handle.send(command::Play{file});
    handle.resume();
  }
  log.take_waiting();
  // How much was played before the Quit depends on timing, so only the first three events, which
  // the commands themselves cause, are compared.
  ASSERT_GE(log.seen().size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.seen().begin(), log.seen().begin() + 3),
            (std::vector<std::string>{"Started(part1.wav)", "OutputOpened(44100,2)", "State(Playing)"}));
  // The output was closed on the engine thread before the drop returned.
  ASSERT_EQ(device->outputs().size(), 1u);
  EXPECT_TRUE(device->outputs()[0].closed);

  auto again = start_engine(device->opener());
  ASSERT_TRUE(again.has_value());
  tavro_test::EventLog second(std::move(again->events));
  // The engine ends at this Quit, so the Play behind it must cause no event, not even Started.
  again->handle.send(command::Quit{});
  again->handle.send(command::Play{file});
  { EngineHandle gone = std::move(again->handle); }
  second.take_waiting();
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(second.seen().empty()) << second.seen().front();
}

}  // namespace
}  // namespace tavro_core::engine
