/*
 * Checks the immediate effect of single commands on the engine: the events it sends and the status
 * it publishes. Direct wires an Engine to a recording device and keeps the receiving ends of both
 * channels, so a test calls handle_command, drains the events and reads the status in turn, with
 * no waiting for a loop. Commands the engine sends to itself pile up in Direct and are not carried
 * out unless a test passes them on. Tests build up state through the order of their commands, so
 * that order matters.
 */
#include "engine/engine.h"

#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavro_core::engine {
namespace {

using namespace std::chrono_literals;
using tavro_test::audio;

// An engine driven command by command on the test's own thread, without its
// loop: what each command does at once.
struct Direct {
  Direct() {
    // The engine gets a sender for its own command channel, through which work on other threads
    // can answer it. The receiver stays with the test.
    auto [own, receiver] = base::channel<EngineCommand>();
    auto [sender, events_in] = base::channel<EngineEvent>();
    commands = std::move(receiver);
    // The device, status and tap already exist here, because their default initializers run before
    // the constructor's body.
    engine.emplace(std::move(own), device->opener(), std::move(sender), status, tap);
    events = std::move(events_in);
  }
  // Takes what is queued without blocking, so each call returns the events since the previous one
  // and an empty list means that nothing was sent.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    while (auto e = events.try_recv()) out.push_back(tavro_test::describe(*e));
    return out;
  }

  std::shared_ptr<tavro_test::RecordingDevice> device = tavro_test::RecordingDevice::create();
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  std::shared_ptr<Tap> tap = std::make_shared<Tap>();
  base::Receiver<EngineCommand> commands;
  base::Receiver<EngineEvent> events;
  // Optional because it can be built only once the channels exist. Declared last, it is destroyed
  // first, while the receivers and the shared objects are still alive.
  std::optional<Engine> engine;
};

TEST(EngineCommands, WithoutATrackTransportCommandsDoNothingButPublish) {
  Direct d;
  for (std::size_t i = 0; i < 4; ++i) {
    // Built anew in each round, since handling a command moves it out of the array.
    EngineCommand commands[] = {command::Resume{}, command::Pause{}, command::Seek{5s}, command::Stop{}};
    SCOPED_TRACE(commands[i].index());
    // Minus 7 is a marker outside the volume's range. The engine's own volume is still 1, so
    // reading 1 afterwards proves that the whole status was written again.
    d.status->update([](EngineStatus& s) { s.volume = -7.0f; });
    EXPECT_TRUE(d.engine->handle_command(std::move(commands[i])));
    EXPECT_EQ(d.status->get().volume, 1.0f) << "not published";
    EXPECT_EQ(d.take_events(), std::vector<std::string>{});
  }
  EXPECT_EQ(d.device->open_count(), 0u);
  // The return value tells the caller whether to go on: true after the other commands, false after
  // Quit.
  EXPECT_FALSE(d.engine->handle_command(command::Quit{}));
}

TEST(EngineCommands, SettingsAreClampedAndPublished) {
  Direct d;
  // Volume is held to 0 through 1, a crossfade of 10 s is cut to 3 s, and a gap of 1.5 s passes
  // unchanged.
  d.engine->handle_command(command::SetVolume{2.0f});
  EXPECT_EQ(d.status->get().volume, 1.0f);
  d.engine->handle_command(command::SetVolume{-1.0f});
  EXPECT_EQ(d.status->get().volume, 0.0f);
  d.engine->handle_command(command::SetTransition{{Transition::Crossfade, 10s}});
  EXPECT_EQ(d.status->get().transition, (TransitionSetting{Transition::Crossfade, 3s}));
  d.engine->handle_command(command::SetTransition{{Transition::Gap, 1500ms}});
  EXPECT_EQ(d.status->get().transition, (TransitionSetting{Transition::Gap, 1500ms}));
  // NaN compares false with everything, so an ordinary clamp would let it through; it has to come
  // out as 0 dB. The band gain of 20 dB is cut to 12.
  persist::EqSettings eq{.enabled = true, .preamp_db = std::nanf(""), .gains_db = {}};
  eq.gains_db[0] = 20.0f;
  d.engine->handle_command(command::SetEq{eq});
  const auto shown = d.status->get().eq;
  EXPECT_TRUE(shown.enabled);
  EXPECT_EQ(shown.preamp_db, 0.0f);
  EXPECT_EQ(shown.gains_db[0], 12.0f);
  const GainSettings gain{.preamp_db = 2.0f, .mode = ReplayGainMode::Track, .prevent_clipping = false};
  d.engine->handle_command(command::SetReplayGain{gain});
  EXPECT_EQ(d.status->get().replay_gain, gain);
  // Settings show up in the status alone and send no events.
  EXPECT_EQ(d.take_events(), std::vector<std::string>{});
}

TEST(EngineCommands, SeekConvertsToFramesOfTheTrack) {
  struct Case {
    const char* file;
    std::chrono::nanoseconds to;
    std::chrono::nanoseconds shown;  // the position published afterwards
  };
  const Case cases[] = {
      {"long.wav", 30s, 30s},              // frame 1,323,000 at 44.1 kHz
      {"a48.wav", 1500ms, 1500ms},         // frame 72,000 at 48 kHz
      {"a48.wav", 60s, 4s},                // beyond the end: the end
      {"a48.wav", -5s, 0s},                // before the start: the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.to.count()));
    // A new engine for each case, so that no position or event carries over.
    Direct d;
    d.engine->handle_command(command::Play{audio(c.file)});
    EXPECT_EQ(d.take_events(), std::vector<std::string>{"Started(" + std::string(c.file) + ")"});
    d.engine->handle_command(command::Seek{c.to});
    EXPECT_EQ(d.take_events(), std::vector<std::string>{"Seeked"});
    // The position is right although nothing is playing: Seek moves a stopped track too. For
    // a48.wav, 1.5 s becomes frame 72,000 and is published as 72,000 / 48,000 = 1.5 s again.
    EXPECT_EQ(d.status->get().position, c.shown);
  }
}

TEST(EngineCommands, PlayOfAMissingFileReportsAndLeavesNoTrack) {
  Direct d;
  d.engine->handle_command(command::Play{audio("part1.wav")});
  // A track must be loaded first, or its absence at the end would prove nothing.
  ASSERT_TRUE(d.status->get().track.has_value());
  const auto missing = tavro_test::missing_file();
  d.engine->handle_command(command::Play{missing});
  const auto events = d.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "Started(part1.wav)");
  // Just the start is compared, because the rest is the system's own wording of the error.
  EXPECT_TRUE(events[1].starts_with("Error(" + missing.string() + ": i/o error: ")) << events[1];
  EXPECT_FALSE(d.status->get().track.has_value());
  EXPECT_EQ(d.status->get().state, PlayState::Stopped);
}

// Play loads a track but leaves the engine stopped, and Resume opens the output and starts it.
// Repeated commands add no events.
TEST(EngineCommands, TransportStateChangesOnlyWhenItReallyChanges) {
  Direct d;
  d.engine->handle_command(command::Play{audio("part1.wav")});
  d.engine->handle_command(command::Pause{});  // Stopped: nothing
  d.engine->handle_command(command::Resume{});
  d.engine->handle_command(command::Resume{});  // Playing: nothing
  d.engine->handle_command(command::Pause{});
  d.engine->handle_command(command::Pause{});
  d.engine->handle_command(command::Resume{});  // the open output is unpaused, not reopened
  d.engine->handle_command(command::Play{audio("part2.wav")});  // same format: the output stays
  d.engine->handle_command(command::Stop{});
  // The last "State(Stopped)" comes before "Started(part2.wav)", so it belongs to the second Play,
  // which stops playback before it loads. The final Stop finds the state already Stopped and sends
  // nothing, yet still closes the output.
  EXPECT_EQ(d.take_events(), (std::vector<std::string>{"Started(part1.wav)", "OutputOpened(44100,2)",
                                                       "State(Playing)", "State(Paused)", "State(Playing)",
                                                       "State(Stopped)", "Started(part2.wav)"}));
  EXPECT_EQ(d.device->open_count(), 1u);
  EXPECT_TRUE(d.device->outputs()[0].closed) << "Stop closes the output";
  const auto status = d.status->get();
  ASSERT_TRUE(status.track.has_value()) << "Stop keeps the track";
  EXPECT_EQ(status.track->path.filename(), "part2.wav");
  EXPECT_FALSE(status.output.has_value());
}

TEST(EngineCommands, StopThatForgetsLeavesNothingToResume) {
  Direct d;
  d.engine->handle_command(command::Play{audio("part1.wav")});
  d.engine->handle_command(command::Preload{audio("part2.wav")});
  d.engine->handle_command(command::Resume{});
  // Without forget, Stop keeps the track and a later Resume could play it. With it, both the
  // Resume and the Seek below find no track.
  d.engine->handle_command(command::Stop{.forget = true});
  d.engine->handle_command(command::Resume{});
  d.engine->handle_command(command::Seek{1s});
  // The next track is opened on a thread of its own, which must be done
  // before the test ends: its answer comes back as a command.
  ASSERT_TRUE(d.commands.recv_for(60s).has_value());
  // There is no "Seeked" and no second "OutputOpened" here, which shows that the two commands
  // after Stop had no effect.
  EXPECT_EQ(d.take_events(), (std::vector<std::string>{"Started(part1.wav)", "OutputOpened(44100,2)",
                                                       "State(Playing)", "State(Stopped)"}));
  const auto status = d.status->get();
  EXPECT_FALSE(status.track.has_value());
  EXPECT_EQ(status.state, PlayState::Stopped);
  EXPECT_EQ(d.device->open_count(), 1u) << "Resume opened nothing";
}

TEST(EngineCommands, OutputThatCannotOpenLeavesTheStateAsItWas) {
  Direct d;
  d.device->fail_opens(output::OutputError::no_device());
  d.engine->handle_command(command::Play{audio("part1.wav")});
  d.engine->handle_command(command::Resume{});
  // No "State(Playing)" follows the error: the state changes after the output has opened, not
  // before.
  EXPECT_EQ(d.take_events(), (std::vector<std::string>{"Started(part1.wav)",
                                                       "Error(cannot open output: no output device available)"}));
  EXPECT_EQ(d.status->get().state, PlayState::Stopped);
  d.device->fail_opens(std::nullopt);
  // The failed attempt kept the track, so Resume alone is enough and no second "Started" appears.
  d.engine->handle_command(command::Resume{});
  EXPECT_EQ(d.take_events(), (std::vector<std::string>{"OutputOpened(44100,2)", "State(Playing)"}));
  const auto status = d.status->get();
  EXPECT_EQ(status.output, (output::OutputFormat{44100, 2}));
  EXPECT_EQ(status.state, PlayState::Playing);
}

TEST(EngineCommands, ResamplerThatCannotBeBuiltIsReported) {
  Direct d;
  // The device now opens at 0 Hz whatever is asked for, a rate to which nothing can be resampled.
  d.device->force_rate(0);
  d.engine->handle_command(command::Play{audio("part1.wav")});
  d.engine->handle_command(command::Resume{});
  const auto events = d.take_events();
  // Two events leave no room for "OutputOpened" or "State(Playing)": an output whose resampler
  // fails is not announced, nor is it shown in the status.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].starts_with("Error(cannot create resampler 44100 -> 0 Hz: ")) << events[1];
  EXPECT_FALSE(d.status->get().output.has_value());
}

}  // namespace
}  // namespace tavro_core::engine
