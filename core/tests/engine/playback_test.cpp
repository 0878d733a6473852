// Real files played through the engine thread into the recording device.

#include "engine/engine.h"

#include "engine_fixture.h"
#include "failing_converter.h"
#include "support/process_maps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <thread>

namespace tavro_core::engine {
namespace {

using namespace std::chrono_literals;
using tavro_test::audio;
using tavro_test::decoded;
using tavro_test::EngineRig;

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Plays `first` and, preloaded, `second`, until the engine reports the end.
void play_two(EngineRig& rig, const std::filesystem::path& first, const std::filesystem::path& second) {
  // Both tracks are queued before the Resume, so nothing sounds until the engine has been told of
  // the successor.
  rig.engine().send(command::Play{first});
  rig.engine().send(command::Preload{second});
  rig.engine().resume();
  ASSERT_TRUE(rig.log->until_a<event::Ended>()) << "no end";
  // State(Stopped) follows Ended; waiting for it as well lets callers compare the complete list of
  // events.
  ASSERT_TRUE(rig.log->until_a<event::State>());
}

TEST(Playback, GaplessSplitSweepComesOutAsTheWholeSweep) {
  EngineRig rig;
  play_two(rig, audio("part1.wav"), audio("part2.wav"));
  EXPECT_EQ(rig.log->seen(), (std::vector<std::string>{"Started(part1.wav)", "OutputOpened(44100,2)",
                                                       "State(Playing)", "Advanced(part2.wav)", "Ended",
                                                       "State(Stopped)"}));
  const auto outputs = rig.device->outputs();
  // Both parts have the same rate and channels, so the successor must go into the output that is
  // already open. A second output would mean a break at the join.
  ASSERT_EQ(outputs.size(), 1u);
  const auto sweep = decoded(audio("sweep.wav"));
  ASSERT_EQ(outputs[0].played.size(), sweep.size());
  // The vectors are compared inside EXPECT_TRUE, because EXPECT_EQ would try to print the samples
  // of both when they differ.
  EXPECT_TRUE(outputs[0].played == sweep) << "not equal frame for frame";
  // After the end the last track waits at its start.
  rig.barrier();
  const auto status = rig.engine().status();
  ASSERT_TRUE(status.track.has_value());
  EXPECT_EQ(status.track->path.filename(), "part2.wav");
  EXPECT_EQ(status.position, 0ns);
  EXPECT_EQ(status.state, PlayState::Stopped);
  EXPECT_FALSE(status.output.has_value());
}

TEST(Playback, GapInsertsExactSilenceAtTheOutputRate) {
  EngineRig rig;
  rig.engine().set_transition({Transition::Gap, 2s});
  play_two(rig, audio("part1.wav"), audio("part2.wav"));
  const auto outputs = rig.device->outputs();
  ASSERT_EQ(outputs.size(), 1u);
  // 2 s at 44,100 Hz are 88,200 frames, and each frame holds two samples. The comparison is exact,
  // so a gap that is one frame off, or that cuts into either track, fails.
  const auto expected = concat({decoded(audio("part1.wav")), std::vector<float>(88200 * 2, 0.0f),
                                decoded(audio("part2.wav"))});
  ASSERT_EQ(outputs[0].played.size(), expected.size());
  EXPECT_TRUE(outputs[0].played == expected);
  // Index 3 comes after Started, OutputOpened and State(Playing), the three events of the start.
  EXPECT_EQ(rig.log->seen()[3], "Advanced(part2.wav)");
}

TEST(Playback, CrossfadeStartsExactlyItsLengthBeforeTheEndAndIsEqualPower) {
  EngineRig rig;
  rig.engine().set_transition({Transition::Crossfade, 3s});
  // The successor must be there before the fade's first frame is rendered;
  // a preload thread could be late, so the test hands over the opened file
  // itself, as that thread would, with the generation of the Play.
  rig.engine().send(command::Play{audio("a48.wav")});
  auto b_source = TrackSource::open(audio("b48.wav"));
  ASSERT_TRUE(b_source.has_value());
  // The 1 is the generation of the first Play this engine was sent. It has to match for the opened
  // file to count as the successor of that track.
  rig.engine().send(command::NextOpened{audio("b48.wav"), std::move(*b_source), 1});
  rig.engine().resume();
  ASSERT_TRUE(rig.log->until_a<event::Ended>());
  const auto a = decoded(audio("a48.wav"));
  const auto b = decoded(audio("b48.wav"));
  ASSERT_EQ(a.size(), 192000u * 2);
  ASSERT_EQ(b.size(), 192000u * 2);
  constexpr std::size_t kFade = 144000;   // 3 s at 48 kHz
  constexpr std::size_t kStart = 48000;   // frames of the first before the fade
  // Both files last 192,000 frames, 4 s. A 3 s fade that ends with the first file starts at
  // 192,000 - 144,000 = 48,000, and up to there the first file plays untouched.
  std::vector<float> expected(a.begin(), a.begin() + kStart * 2);
  for (std::size_t i = 0; i < kFade; ++i) {
    // t runs from 0 to just under a quarter turn. At i = 0 the successor's factor is 0 and the old
    // track's is 1; at i = 72,000 both are about 0.707. The squares of sine and cosine add up to 1
    // throughout, which is what makes the fade equal in power.
    const float t = static_cast<float>(i) / static_cast<float>(kFade) * (std::numbers::pi_v<float> / 2.0f);
    for (std::size_t c = 0; c < 2; ++c) {
      expected.push_back(b[i * 2 + c] * std::sin(t) + a[(kStart + i) * 2 + c] * std::cos(t));
    }
  }
  // The fade has used up the successor's first 144,000 frames, so only its last 48,000 are left to
  // play alone. The whole output is 48,000 + 144,000 + 48,000 = 240,000 frames.
  expected.insert(expected.end(), b.begin() + kFade * 2, b.end());
  const auto outputs = rig.device->outputs();
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0].played.size(), expected.size());
  // SIZE_MAX stands for no difference. The search stops at the first one, and halving the sample
  // index gives the stereo frame for the message.
  std::size_t first_difference = SIZE_MAX;
  for (std::size_t i = 0; i < expected.size() && first_difference == SIZE_MAX; ++i) {
    if (outputs[0].played[i] != expected[i]) first_difference = i;
  }
  EXPECT_EQ(first_difference, SIZE_MAX) << "frame " << first_difference / 2;
  EXPECT_EQ(rig.log->seen()[3], "Advanced(b48.wav)");
}

TEST(Playback, CrossfadeIntoAnotherRateReopensTheOutputInstead) {
  EngineRig rig;
  rig.engine().set_transition({Transition::Crossfade, 3s});
  play_two(rig, audio("part1.wav"), audio("short48.wav"));
  // The successor is announced before the new output opens, and the first output still gets its
  // track to the last frame. With two rates there is nothing to mix, so the fade is dropped rather
  // than shortened.
  EXPECT_EQ(rig.log->seen(),
            (std::vector<std::string>{"Started(part1.wav)", "OutputOpened(44100,2)", "State(Playing)",
                                      "Advanced(short48.wav)", "OutputOpened(48000,2)", "Ended", "State(Stopped)"}));
  const auto outputs = rig.device->outputs();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_TRUE(outputs[0].played == decoded(audio("part1.wav"))) << "the first plays out completely";
  EXPECT_TRUE(outputs[1].played == decoded(audio("short48.wav")));
}

TEST(Playback, FormatChangeThatCannotOpenPausesWithTheSuccessorCurrent) {
  EngineRig rig;
  // Held until the device may no longer open, then the first output plays on.
  rig.device->set_auto_play(false);
  rig.engine().send(command::Play{audio("part1.wav")});
  rig.engine().send(command::Preload{audio("short48.wav")});
  rig.engine().resume();
  // A full queue shows that the first output is already open. Failing the opens sooner could hit
  // that one instead of the reopening for the 48 kHz file.
  ASSERT_TRUE(rig.device->wait_full());
  rig.device->fail_opens(output::OutputError::backend("gone"));
  rig.device->set_auto_play(true);
  // State(Playing) is also a State event, so waiting for the type alone could stop too early; the
  // predicate asks for Paused.
  ASSERT_TRUE(rig.log->until([](const EngineEvent& e) {
    return std::holds_alternative<event::State>(e) && std::get<event::State>(e).state == PlayState::Paused;
  }));
  EXPECT_EQ(rig.log->seen(), (std::vector<std::string>{"Started(part1.wav)", "OutputOpened(44100,2)",
                                                       "State(Playing)", "Advanced(short48.wav)",
                                                       "Error(cannot open output: audio backend error: gone)",
                                                       "State(Paused)"}));
  rig.barrier();
  const auto paused = rig.engine().status();
  ASSERT_TRUE(paused.track.has_value());
  EXPECT_EQ(paused.track->path.filename(), "short48.wav");
  rig.device->fail_opens(std::nullopt);
  rig.engine().resume();
  ASSERT_TRUE(rig.log->until_a<event::Ended>());
  const auto outputs = rig.device->outputs();
  // The opening that failed leaves no entry, so the outputs are the first track's and the one
  // opened by the Resume.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_TRUE(outputs[1].played == decoded(audio("short48.wav"))) << "Resume plays the successor from its start";
}

TEST(Playback, LastTrackThroughTheResamplerPlaysItsWholeTail) {
  EngineRig rig;
  rig.device->force_rate(48000);
  rig.engine().send(command::Play{audio("sweep.wav")});
  rig.engine().resume();
  ASSERT_TRUE(rig.log->until_a<event::Ended>());
  EXPECT_EQ(rig.log->seen()[1], "OutputOpened(48000,2)");
  const auto outputs = rig.device->outputs();
  ASSERT_EQ(outputs.size(), 1u);
  // The count is exact, 44,100 * 48,000 / 44,100. A converter that is not flushed at the end of
  // the last track would keep back its final frames and come out short.
  EXPECT_EQ(outputs[0].played.size(), 48000u * 2) << "44,100 frames at 44.1 kHz are 48,000 at 48 kHz";
  // Converted, not silence: the sweep's energy is all there.
  double energy = 0;
  for (const float x : outputs[0].played) energy += static_cast<double>(x) * x;
  double original = 0;
  for (const float x : decoded(audio("sweep.wav"))) original += static_cast<double>(x) * x;
  // A sum of squares grows with the number of samples, so the converted one is scaled back by
  // 44,100 / 48,000 before it is compared. The 2 % leaves room for what the conversion filter
  // changes.
  EXPECT_NEAR(energy * 44100 / 48000, original, original * 0.02);
}

TEST(Playback, AConverterThatFailsStopsWithItsError) {
  EngineRig rig;
  rig.device->force_rate(48000);
  // The switch is set before the Play, so the very first conversion fails and no audio of the
  // track comes before the error.
  tavro_test::fail_conversions(true);
  rig.engine().send(command::Play{audio("sweep.wav")});
  rig.engine().resume();
  const auto error = rig.log->until_a<event::Error>();
  ASSERT_TRUE(error.has_value()) << "the failure was not reported";
  EXPECT_EQ(error->text, std::string("resampler 44100 -> 48000 Hz failed: ") + tavro_test::kConverterFailure);
  // State(Playing) came before the error, so the State awaited here is the Stopped that closes the
  // list. Conversions are allowed again only after it, so the engine cannot recover halfway
  // through the stop.
  ASSERT_TRUE(rig.log->until_a<event::State>());
  tavro_test::fail_conversions(false);
  EXPECT_EQ(rig.log->seen(), (std::vector<std::string>{"Started(sweep.wav)", "OutputOpened(48000,2)", "State(Playing)",
                                                       "Error(resampler 44100 -> 48000 Hz failed: " +
                                                           std::string(tavro_test::kConverterFailure) + ")",
                                                       "State(Stopped)"}));
  rig.barrier();
  const auto status = rig.engine().status();
  EXPECT_EQ(status.state, PlayState::Stopped);
  EXPECT_FALSE(status.output.has_value());

  // A later start builds a new converter and plays.
  rig.engine().resume();
  ASSERT_TRUE(rig.log->until_a<event::Ended>());
  // back() is the output of the second start. Its full length shows that the track was rewound to
  // its beginning and that nothing of the failed converter was carried over.
  EXPECT_EQ(rig.device->outputs().back().played.size(), 48000u * 2);
}

// A stream that was given nothing yet is not drained, so the device plays
// its first samples whole; what a later seek cuts off is drained.
TEST(Playback, AFreshStreamIsNotDrained) {
  EngineRig rig;
  rig.device->set_auto_play(false);
  rig.engine().send(command::Play{audio("a48.wav")});
  rig.engine().seek(0s);  // where the fresh track already stands
  rig.engine().resume();
  ASSERT_TRUE(rig.device->wait_full());
  auto outputs = rig.device->outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(outputs[0].drains.empty());
  rig.engine().seek(0s);
  ASSERT_TRUE(rig.log->until_a<event::Seeked>());
  rig.barrier();
  // The outputs are fetched again because the variable above is a copy taken before the second
  // seek.
  EXPECT_EQ(rig.device->outputs()[0].drains.size(), 1u) << "what was queued is dropped";
}

// A new output plays only once it holds what the engine could write: the
// queue full but for the block that fills it, or the whole of a short
// track. A device that played the first block alone would run dry after it
// whenever the engine lags.
TEST(Playback, ANewOutputStartsOnceItHoldsWhatTheEngineCouldWrite) {
  // The long track can only fill the queue, and the last block may be the one that tops it up,
  // hence capacity less one block. The short one has 8,820 frames and never fills 20,000, so an
  // engine that waited for a full queue alone would never start it.
  const struct {
    const char* name;
    const char* file;
    std::size_t capacity;  // frames
    std::size_t at_least;  // frames queued when the device first plays
  } cases[] = {
      {"a track longer than the queue fills it", "a48.wav", 4096, 4096 - kBlockFrames},
      {"a track shorter than the queue is queued whole", "mono.wav", 20000, 8820},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.device->set_capacity(c.capacity);
    rig.engine().send(command::Play{audio(c.file)});
    rig.engine().resume();
    ASSERT_TRUE(rig.log->until_a<event::Ended>()) << "no end";
    const auto outputs = rig.device->outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_GE(outputs[0].queued_at_first_play, c.at_least);
    EXPECT_TRUE(outputs[0].played == decoded(audio(c.file)));
  }
}

TEST(Playback, ChannelsAreMappedToTheDevice) {
  struct Case {
    const char* file;
    std::uint16_t file_channels;
    std::uint16_t device_channels;
    std::vector<int> source_of;  // per device channel: the file's channel, or −1 for silence
  };
  // A mono file goes to the first two device channels. Otherwise channels keep their number: the
  // file's surplus ones are dropped, not mixed in, and the device's surplus ones stay silent.
  const Case cases[] = {
      {"mono.wav", 1, 2, {0, 0}},
      {"mono.wav", 1, 4, {0, 0, -1, -1}},
      {"six.wav", 6, 2, {0, 1}},
      {"part1.wav", 2, 3, {0, 1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " on " + std::to_string(c.device_channels));
    EngineRig rig;
    rig.device->force_channels(c.device_channels);
    rig.engine().send(command::Play{audio(c.file)});
    rig.engine().resume();
    ASSERT_TRUE(rig.log->until_a<event::Ended>());
    const auto source = decoded(audio(c.file));
    const std::size_t frames = source.size() / c.file_channels;
    const auto outputs = rig.device->outputs();
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(outputs[0].played.size(), frames * c.device_channels);
    bool same = true;
    for (std::size_t f = 0; f < frames && same; ++f) {
      for (std::size_t j = 0; j < c.device_channels; ++j) {
        // Both buffers are interleaved, each with its own width. For six.wav on a stereo device,
        // frame 10 and channel 1 compare source[10 * 6 + 1] with played[10 * 2 + 1].
        const float want = c.source_of[j] < 0 ? 0.0f : source[f * c.file_channels + c.source_of[j]];
        if (outputs[0].played[f * c.device_channels + j] != want) {
          ADD_FAILURE() << "frame " << f << " channel " << j;
          // Clearing the flag ends the outer loop as the break ends the inner one, so a wrong
          // mapping is reported once per case and not for each sample.
          same = false;
          break;
        }
      }
    }
  }
}

TEST(Playback, SeekLandsOnTheFrame) {
  EngineRig rig;
  ASSERT_TRUE(rig.play_until_full(audio("a48.wav")));
  rig.device->play(2048);
  rig.engine().seek(1500ms);
  ASSERT_TRUE(rig.log->until_a<event::Seeked>());
  EXPECT_EQ(rig.engine().status().position, 1500ms);
  rig.device->set_auto_play(true);
  ASSERT_TRUE(rig.log->until_a<event::Ended>());
  const auto a = decoded(audio("a48.wav"));
  const auto outputs = rig.device->outputs();
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0].drains.size(), 1u) << "one drain, at the seek";
  // A drain is recorded as the number of samples played up to then, here 2048 stereo frames. What
  // was still queued behind them must not be heard.
  EXPECT_EQ(outputs[0].drains[0], 2048u * 2);
  std::vector<float> expected(a.begin(), a.begin() + 2048 * 2);
  // 1.5 s at 48 kHz is frame 72,000. The output therefore holds 2048 frames from before the seek
  // and 192,000 - 72,000 = 120,000 after it, with nothing between.
  expected.insert(expected.end(), a.begin() + 72000 * 2, a.end());
  ASSERT_EQ(outputs[0].played.size(), expected.size());
  EXPECT_TRUE(outputs[0].played == expected);
}

TEST(Playback, VolumeChangeRampsOverOneBlock) {
  EngineRig rig;
  ASSERT_TRUE(rig.play_until_full(audio("a48.wav")));
  rig.engine().set_volume(0.5f);
  // The seek back to the start makes the ramp's block start at a known
  // frame; its Seeked also says the volume, sent before, was taken.
  rig.engine().seek(0s);
  ASSERT_TRUE(rig.log->until_a<event::Seeked>());
  rig.device->set_auto_play(true);
  ASSERT_TRUE(rig.log->until_a<event::Ended>());
  const auto a = decoded(audio("a48.wav"));
  const auto outputs = rig.device->outputs();
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0].drains.size(), 1u);
  // The blocks queued before the seek may still carry the old volume. Cutting at the drain leaves
  // only what was rendered after it, which is the whole file again.
  const std::vector<float> after(outputs[0].played.begin() + static_cast<std::ptrdiff_t>(outputs[0].drains[0]),
                                 outputs[0].played.end());
  ASSERT_EQ(after.size(), a.size());
  const float step = (0.5f - 1.0f) / 1024.0f;
  for (std::size_t f = 0; f < a.size() / 2; ++f) {
    // The ramp moves by one step per frame, starting with the first: frame 0 gets 1 - 1/2048,
    // frame 511 gets 0.75 and frame 1023 reaches 0.5, where the volume stays. The step is a power
    // of two, so these factors are exact floats and the samples can be compared for equality.
    const float factor = f >= 1023 ? 0.5f : 1.0f + static_cast<float>(f + 1) * step;
    for (std::size_t c = 0; c < 2; ++c) {
      ASSERT_EQ(after[f * 2 + c], a[f * 2 + c] * factor) << "frame " << f;
    }
  }
}

// A tag's gain plays only within reason: a quiet file tagged +100 dB
// plays as if it had no gain, one tagged +20 dB ten times louder.
TEST(Playback, ATagGainPastBeliefPlaysAsNoGain) {
  const struct {
    const char* file;
    // 20 dB is 10^(20 / 20) = 10. The tag of 100 dB would ask for 100,000 and has to be ignored,
    // not cut down to some limit, so the factor expected is 1.
    float factor;
  } cases[] = {{"quiet_plus100.flac", 1.0f}, {"quiet_plus20.flac", 10.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EngineRig rig;
    // Clipping prevention is off, so that a peak cannot lower the factor and hide which gain was
    // used.
    rig.engine().set_replay_gain({.preamp_db = 0, .mode = ReplayGainMode::Track, .prevent_clipping = false});
    rig.engine().send(command::Play{audio(c.file)});
    rig.engine().resume();
    ASSERT_TRUE(rig.log->until_a<event::Ended>());
    const auto untouched = decoded(audio(c.file));
    const auto outputs = rig.device->outputs();
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(outputs[0].played.size(), untouched.size());
    for (std::size_t i = 0; i < untouched.size(); ++i) {
      ASSERT_NEAR(outputs[0].played[i], untouched[i] * c.factor, 1e-6f) << "sample " << i;
    }
  }
}

TEST(Playback, AfterTheEndResumePlaysTheLastTrackAgain) {
  EngineRig rig;
  rig.engine().send(command::Play{audio("mono.wav")});
  rig.engine().resume();
  ASSERT_TRUE(rig.log->until_a<event::Ended>());
  rig.engine().resume();
  ASSERT_TRUE(rig.log->until_a<event::Ended>());
  const auto outputs = rig.device->outputs();
  // The first output was closed at the end, so the Resume opens a second one, which must get the
  // same track from its first frame.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_TRUE(outputs[1].played == outputs[0].played);
  EXPECT_EQ(outputs[1].played.size(), 8820u);
}

// Not playing, the engine thread sleeps until it is told something, and a
// Resume then plays the track from where it rests.
TEST(Playback, AnEngineAtRestSleepsUntilItsNextCommand) {
  struct Case {
    const char* name;
    std::function<void(EngineRig&)> rest;
    // A pause keeps its output open and goes on in it, which makes one opening. A stop, whether
    // asked for or at the end of the track, closes it, so the Resume needs a second.
    std::size_t outputs;  // openings once it has played to the end
  };
  const auto file = audio("short48.wav");
  const Case cases[] = {
      {"paused before the device played any",
       [&](EngineRig& rig) {
         ASSERT_TRUE(rig.play_until_full(file));
         rig.engine().pause();
       },
       1},
      {"stopped",
       [&](EngineRig& rig) {
         ASSERT_TRUE(rig.play_until_full(file));
         rig.engine().stop();
       },
       2},
      {"stopped at the end",
       [&](EngineRig& rig) {
         rig.engine().send(command::Play{file});
         rig.engine().resume();
         ASSERT_TRUE(rig.log->until_a<event::Ended>());
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    c.rest(rig);
    // An ASSERT that fails inside `rest` leaves only that function. Without this check the test
    // would go on with an engine that never reached its resting state.
    if (HasFatalFailure()) return;
    rig.barrier();
    // A thread adds a voluntary switch each time it blocks, so one that wakes on a timer and goes
    // back to sleep keeps raising the count, while one waiting for a command leaves it alone.
    const auto before = tavro_test::voluntary_switches("tavro-engine");
    ASSERT_TRUE(before.has_value());
    std::this_thread::sleep_for(1000ms);
    const auto after = tavro_test::voluntary_switches("tavro-engine");
    ASSERT_TRUE(after.has_value());
    // The last turn may still have been going when `before` was read; a
    // timer of 100 ms would have woken it ten times.
    EXPECT_LE(*after - *before, 2);
    rig.device->set_auto_play(true);
    rig.engine().resume();
    ASSERT_TRUE(rig.log->until_a<event::Ended>());
    const auto outputs = rig.device->outputs();
    ASSERT_EQ(outputs.size(), c.outputs);
    // No case let the device play part of the file before resting, or else it was played to the
    // end, so the last output must hold the whole file in all three.
    EXPECT_TRUE(outputs.back().played == decoded(file));
  }
}

TEST(Playback, DecodeErrorStopsWithItsEvent) {
  EngineRig rig;
  rig.engine().send(command::Play{audio("both.mp3")});
  rig.engine().resume();
  ASSERT_TRUE(rig.log->until_a<event::Error>());
  // Playing was reported before the error, so this waits for the Stopped after it and the list
  // below is complete.
  ASSERT_TRUE(rig.log->until_a<event::State>());
  EXPECT_EQ(rig.log->seen(), (std::vector<std::string>{"Started(both.mp3)", "OutputOpened(44100,2)",
                                                       "State(Playing)",
                                                       "Error(decode error: stream parameters changed mid-stream)",
                                                       "State(Stopped)"}));
  rig.barrier();
  const auto status = rig.engine().status();
  EXPECT_EQ(status.state, PlayState::Stopped);
  ASSERT_TRUE(status.track.has_value()) << "the track stays loaded, rewound";
  EXPECT_EQ(status.position, 0ns);
  // What was decoded before the parameters changed still has to reach the device. The check is a
  // lower bound, so it does not depend on the exact frame at which the decoder gives up.
  EXPECT_GT(rig.device->outputs()[0].played.size(), 20000u * 2) << "the stereo part played";
}

}  // namespace
}  // namespace tavro_core::engine
