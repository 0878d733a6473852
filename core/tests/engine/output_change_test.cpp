// The engine's answers to a device that goes away or is moved.

#include "engine/engine.h"

#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavro_core::engine {
namespace {

using tavro_test::audio;
using tavro_test::decoded;
using tavro_test::EngineRig;

// A change of the device and the engine's answer to it.
struct Case {
  const char* name;
  output::DeviceStatus status;
  std::vector<std::string> events;  // from the change on
  bool needs_resume;
};

// The first output took 2048 frames of "a48.wav" and was closed; the second
// played the rest of it, from that frame on.
void expect_played_on_from_frame_2048(EngineRig& rig) {
  const auto a = decoded(audio("a48.wav"));
  const auto outputs = rig.device->outputs();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_TRUE(outputs[0].closed);
  EXPECT_EQ(outputs[0].played.size(), 2048u * 2);
  EXPECT_TRUE(outputs[1].played == std::vector<float>(a.begin() + 2048 * 2, a.end()));
}

TEST(OutputChange, PlaybackContinuesWhereTheListenerWas) {
  const Case cases[] = {
      {"lost: report and pause", output::DeviceStatus::Lost, {"OutputLost", "State(Paused)"}, true},
      {"rerouted: reopen and go on", output::DeviceStatus::Rerouted, {"OutputOpened(48000,2)"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    ASSERT_TRUE(rig.play_until_full(audio("a48.wav")));
    rig.device->play(2048);
    rig.log->take_waiting();
    rig.log->forget();
    rig.device->set_status(c.status);
    ASSERT_TRUE(rig.log->until([&](const EngineEvent&) { return rig.log->seen().size() >= c.events.size(); }));
    EXPECT_EQ(rig.log->seen(), c.events);
    if (c.needs_resume) {
      rig.barrier();
      const auto status = rig.engine().status();
      EXPECT_EQ(status.state, PlayState::Paused);
      EXPECT_FALSE(status.output.has_value());
      EXPECT_EQ(status.position, std::chrono::nanoseconds(2048LL * 1'000'000'000 / 48000));
    }
    rig.device->set_auto_play(true);
    if (c.needs_resume) rig.engine().resume();
    ASSERT_TRUE(rig.log->until_a<event::Ended>());
    expect_played_on_from_frame_2048(rig);
  }
}

// A paused engine answers a device that went meanwhile at the Resume: it
// opens another and plays on from the same frame. Nothing stopped sounding,
// so the loss itself is told only when no device can be opened.
TEST(OutputChange, AChangeWhilePausedIsAnsweredAtTheResume) {
  const struct {
    const char* name;
    output::DeviceStatus status;
    bool command_between;  // another command comes before the Resume
    bool cannot_reopen;    // the first Resume finds no device
    std::vector<std::string> events;  // from the change on, before the end
  } cases[] = {
      {"lost", output::DeviceStatus::Lost, false, false, {"OutputOpened(48000,2)", "State(Playing)"}},
      {"lost, seen at another command", output::DeviceStatus::Lost, true, false,
       {"OutputOpened(48000,2)", "State(Playing)"}},
      {"lost, and no device at the Resume", output::DeviceStatus::Lost, false, true,
       {"Error(cannot open output: audio backend error: gone)", "OutputLost", "OutputOpened(48000,2)",
        "State(Playing)"}},
      {"rerouted", output::DeviceStatus::Rerouted, false, false, {"OutputOpened(48000,2)", "State(Playing)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    ASSERT_TRUE(rig.play_until_full(audio("a48.wav")));
    rig.device->play(2048);
    rig.engine().pause();
    rig.barrier();
    rig.log->forget();
    rig.device->set_status(c.status);
    if (c.command_between) {
      rig.engine().set_volume(1.0f);
      rig.barrier();
      EXPECT_TRUE(rig.log->seen().empty()) << "nothing stopped, nothing to tell";
    }
    if (c.cannot_reopen) {
      rig.device->fail_opens(output::OutputError::backend("gone"));
      rig.engine().resume();
      rig.barrier();
      EXPECT_EQ(rig.engine().status().state, PlayState::Paused);
      rig.device->fail_opens(std::nullopt);
    }
    rig.device->set_auto_play(true);
    rig.engine().resume();
    ASSERT_TRUE(rig.log->until_a<event::Ended>());
    rig.log->drop_last();
    EXPECT_EQ(rig.log->seen(), c.events);
    expect_played_on_from_frame_2048(rig);
  }
}

// The player follows the engine's Advanced: a successor that is restarted
// is announced, so what plays next and what is shown agree.
TEST(OutputChange, ChangeBeforeTheNewTrackWasHeardRestartsAndAnnouncesIt) {
  const Case cases[] = {
      {"lost", output::DeviceStatus::Lost, {"Advanced(part2.wav)", "OutputLost", "State(Paused)"}, true},
      {"rerouted", output::DeviceStatus::Rerouted, {"Advanced(part2.wav)", "OutputOpened(44100,2)"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    // Room for all of the first track and the start of the second.
    rig.device->set_capacity(40000);
    rig.device->set_auto_play(false);
    rig.engine().send(command::Play{audio("part1.wav")});
    auto next = TrackSource::open(audio("part2.wav"));
    ASSERT_TRUE(next.has_value());
    rig.engine().send(command::NextOpened{audio("part2.wav"), std::move(*next), 1});
    rig.engine().resume();
    ASSERT_TRUE(rig.device->wait_full());
    rig.device->play(1000);
    rig.barrier();
    rig.log->forget();
    rig.device->set_status(c.status);
    ASSERT_TRUE(rig.log->until([&](const EngineEvent&) { return rig.log->seen().size() >= c.events.size(); }));
    EXPECT_EQ(rig.log->seen(), c.events);
    rig.barrier();
    const auto status = rig.engine().status();
    ASSERT_TRUE(status.track.has_value());
    EXPECT_EQ(status.track->path.filename(), "part2.wav");
    EXPECT_EQ(status.position, std::chrono::nanoseconds(0));
    rig.device->set_auto_play(true);
    if (c.needs_resume) rig.engine().resume();
    ASSERT_TRUE(rig.log->until_a<event::Ended>());
    const auto outputs = rig.device->outputs();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_TRUE(outputs[1].played == decoded(audio("part2.wav")));
    // Nothing announces part2 a second time once it plays.
    EXPECT_EQ(std::count(rig.log->seen().begin(), rig.log->seen().end(), "Advanced(part2.wav)"), 1);
  }
}

}  // namespace
}  // namespace tavro_core::engine
