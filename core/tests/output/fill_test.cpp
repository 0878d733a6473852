/*
 * Checks how a device buffer is filled from the sample ring: fades, pause, drain, underrun counts,
 * conversion to the device's format, and the effect of stream errors on the shared state. Most
 * tests queue samples, set the pause flag or ask for a drain on the state, and then run one buffer
 * at a time. Such a change shows in the output only at the next run, so the order of requests and
 * runs is part of each case. The fill state carries an unfinished fade from one run to the next.
 * At 48000 Hz a fade is 384 frames, or 768 stereo samples, and the buffer sizes are picked around
 * that.
 */
#include "output/fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tavro_core::output {
namespace {

// A data callback with its ring and state, driven by hand.
struct Callback {
  // The capacity counts samples, not frames. The test keeps the writing end and the fill state
  // takes the reading end, so queue acts as the producer and run as the consumer.
  explicit Callback(DeviceConfig config, std::size_t capacity = 1 << 16) {
    auto [w, r] = make_ring(capacity);
    writer = std::move(w);
    fill = make_fill_state(state, std::move(r), config);
  }
  void queue(const std::vector<float>& samples) {
    // A failed assertion leaves only this helper: nothing is pushed, and the test goes on with the
    // failure recorded.
    ASSERT_LE(samples.size(), writer.free_space());
    writer.push(samples);
  }
  std::vector<float> run(std::size_t n) {
    // 99 marks samples the fill did not write; silence has to be written as 0.
    std::vector<float> out(n, 99.0f);
    fill_f32(fill, out.data(), n);
    return out;
  }
  // Requests are counted rather than flagged, so drain_done can show how many have been carried
  // out.
  void ask_drain() { state->drain_request.fetch_add(1); }

  std::shared_ptr<DeviceState> state = std::make_shared<DeviceState>();
  RingWriter writer;
  FillState fill;
};

std::vector<float> constant(std::size_t n, float x) { return std::vector<float>(n, x); }

TEST(Fill, FadeLengthFollowsTheRate) {
  // The lengths are 8 ms in whole frames, and at least one: 44100 * 0.008 = 352.8 gives 352, while
  // 100 * 0.008 = 0.8 gives 1.
  for (const auto& [rate, frames] : {std::pair{48000u, 384u}, {44100u, 352u}, {8000u, 64u}, {100u, 1u}, {1u, 1u}}) {
    Callback cb({rate, 2, SampleKind::F32});
    EXPECT_EQ(cb.fill.fade_frames, frames) << rate;
  }
}

TEST(Fill, ShortQueuePlaysWhatThereIsThenSilenceAndCountsAnUnderrun) {
  Callback cb({48000, 2, SampleKind::F32});
  std::vector<float> queued(300);
  // Every sample is different, so a lost, repeated or swapped one fails the comparison.
  for (std::size_t i = 0; i < queued.size(); ++i) queued[i] = 0.001f * static_cast<float>(i + 1);
  cb.queue(queued);
  const auto out = cb.run(480);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 300), queued);  // a fresh stream does not fade in
  EXPECT_EQ(std::vector<float>(out.begin() + 300, out.end()), constant(180, 0.0f));
  // A buffer filled only in part counts as one underrun, however many samples are short; the 300
  // samples played are 150 stereo frames.
  EXPECT_EQ(cb.state->xruns, 1u);
  EXPECT_EQ(cb.state->frames_played, 150u);
  // Nothing queued: one underrun per callback.
  EXPECT_EQ(cb.run(480), constant(480, 0.0f));
  EXPECT_EQ(cb.run(480), constant(480, 0.0f));
  EXPECT_EQ(cb.state->xruns, 3u);
  EXPECT_EQ(cb.state->frames_played, 150u);
}

TEST(Fill, OnlyWholeFramesAreTaken) {
  Callback cb({48000, 2, SampleKind::F32});
  cb.queue(constant(7, 0.5f));  // three frames and half of one
  const auto out = cb.run(480);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 6), constant(6, 0.5f));
  // The seventh sample has no partner for the right channel, so silence takes its place.
  EXPECT_EQ(out[6], 0.0f);
  EXPECT_EQ(cb.state->frames_played, 3u);
  // A buffer of an odd sample count gets whole frames only.
  Callback odd({48000, 2, SampleKind::F32});
  odd.queue(constant(20, 0.5f));
  const auto small = odd.run(5);
  // Five samples hold two stereo frames; the fifth is set to 0 instead of being left at 99.
  EXPECT_EQ(small, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.0f}));
}

TEST(Fill, PausedPlaysSilenceAndKeepsTheQueue) {
  Callback cb({48000, 2, SampleKind::F32});
  cb.queue(constant(1000, 0.25f));
  cb.state->paused = true;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cb.run(480), constant(480, 0.0f));
  EXPECT_EQ(cb.state->frames_played, 0u);
  EXPECT_EQ(cb.state->xruns, 0u);
  cb.state->paused = false;
  // The pause came before the first run, so nothing had sounded, no fade-out took place, and the
  // resume starts at full level.
  EXPECT_EQ(cb.run(480), constant(480, 0.25f));
  EXPECT_EQ(cb.state->frames_played, 240u);
}

// Largest change from one frame to the next over the first channel.
float largest_step(const std::vector<float>& stereo) {
  float largest = 0.0f;
  // Samples are interleaved, so i and i - 2 are one channel in neighbouring frames. A single frame
  // gives 0.
  for (std::size_t i = 2; i < stereo.size(); i += 2) largest = std::max(largest, std::fabs(stereo[i] - stereo[i - 2]));
  return largest;
}

TEST(Fill, APauseFadesOutAndTheResumeFadesIn) {
  Callback cb({48000, 2, SampleKind::F32});
  cb.queue(constant(8000, 1.0f));  // 4000 frames
  EXPECT_EQ(cb.run(480), constant(480, 1.0f));
  cb.state->paused = true;
  const auto out = cb.run(960);
  // 384 frames fading from 1 down to 1/384, then silence.
  for (std::size_t k = 0; k < 384; ++k) {
    ASSERT_EQ(out[2 * k], static_cast<float>(384 - k) / 384.0f) << k;
    ASSERT_EQ(out[2 * k + 1], out[2 * k]) << k;
  }
  EXPECT_EQ(std::vector<float>(out.begin() + 768, out.end()), constant(192, 0.0f));
  EXPECT_EQ(cb.state->frames_played, 240u + 384u) << "the fade was heard";
  const std::size_t kept = cb.fill.reader.available();
  // The fade-out uses up queued samples as well: 480 played in full and 768 faded leave 6752 of
  // the 8000.
  EXPECT_EQ(kept, 8000u - 480 - 768);
  EXPECT_EQ(cb.run(960), constant(960, 0.0f));
  EXPECT_EQ(cb.fill.reader.available(), kept) << "the rest waits for the resume";
  EXPECT_EQ(cb.state->xruns, 0u);

  cb.state->paused = false;
  const auto back = cb.run(960);
  // The fade-in starts at exactly 0 and reaches 383/384 on its last frame, so the step to full
  // level is again 1/384.
  for (std::size_t k = 0; k < 384; ++k) ASSERT_EQ(back[2 * k], static_cast<float>(k) / 384.0f) << k;
  EXPECT_EQ(std::vector<float>(back.begin() + 768, back.end()), constant(192, 1.0f));
}

// However the callbacks fall and however soon the pause and resume follow
// each other, the level moves by at most one fade step a frame.
TEST(Fill, PausingAndResumingNeverStepsTheLevel) {
  const struct {
    const char* name;
    std::size_t buffer;                        // samples per callback
    std::vector<std::pair<int, bool>> changes;  // after that many callbacks, paused or not
  } cases[] = {
      {"large buffers", 960, {{2, true}, {4, false}, {6, true}}},
      {"a fade over several callbacks", 100, {{3, true}, {20, false}, {40, true}}},
      {"resumed within the fade-out", 100, {{3, true}, {5, false}, {6, true}, {7, false}}},
      {"paused within the fade-in", 100, {{3, true}, {20, false}, {22, true}, {40, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Callback cb({48000, 2, SampleKind::F32});
    // Enough for every case: the small buffers ask for at most 60 * 100 = 6000 samples, and the
    // large ones take 5376 because of the pauses. An underrun would otherwise add a step of its
    // own.
    cb.queue(constant(20000, 1.0f));
    std::vector<float> heard;
    std::size_t next = 0;
    for (int i = 0; i < 60; ++i) {
      // The change is made before callback number i runs. At most one is applied per turn and the
      // numbers are matched exactly, so they have to rise within a case.
      if (next < c.changes.size() && c.changes[next].first == i) cb.state->paused = c.changes[next++].second;
      const auto part = cb.run(c.buffer);
      heard.insert(heard.end(), part.begin(), part.end());
    }
    ASSERT_EQ(heard.front(), 1.0f);
    // The small extra allows for float rounding in the difference of two levels.
    EXPECT_LE(largest_step(heard), 1.0f / 384.0f + 1e-6f);
    // The last fade has time to finish: at 50 frames a callback, 384 frames take eight callbacks,
    // and the latest change comes at 40 of 60.
    EXPECT_EQ(heard.back(), c.changes.back().second ? 0.0f : 1.0f);
  }
}

TEST(Fill, DrainFadesOutDropsTheRestAndArmsAFadeIn) {
  Callback cb({48000, 2, SampleKind::F32});
  cb.queue(constant(2000, 1.0f));  // 1000 frames
  cb.ask_drain();
  const auto out = cb.run(960);
  // 384 frames fading from 1 down to 1/384.
  for (std::size_t k = 0; k < 384; ++k) {
    const float factor = static_cast<float>(384 - k) / 384.0f;
    ASSERT_EQ(out[2 * k], factor) << k;
    ASSERT_EQ(out[2 * k + 1], factor) << k;
  }
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[2 * 383], 1.0f / 384.0f);
  EXPECT_EQ(std::vector<float>(out.begin() + 768, out.end()), constant(192, 0.0f));
  EXPECT_EQ(cb.state->drain_done, 1u);
  EXPECT_EQ(cb.state->frames_played, 384u);
  EXPECT_EQ(cb.state->xruns, 0u);
  EXPECT_EQ(cb.fill.reader.available(), 0u);  // the other 616 frames were dropped

  // What is written next fades in from 0, over callbacks of any size.
  cb.queue(constant(2000, 1.0f));
  std::vector<float> heard;
  // The fade runs across all three callbacks: the first two cover 50 and 150 frames, and the third
  // completes it after 184 more.
  for (const std::size_t n : {100, 300, 1000}) {
    const auto part = cb.run(n);
    heard.insert(heard.end(), part.begin(), part.end());
  }
  for (std::size_t k = 0; k < 384; ++k) ASSERT_EQ(heard[2 * k], static_cast<float>(k) / 384.0f) << k;
  EXPECT_EQ(heard[2 * 384], 1.0f);
  EXPECT_EQ(heard.back(), 1.0f);
}

TEST(Fill, DrainWithLittleQueuedFadesOverWhatThereIs) {
  Callback cb({48000, 1, SampleKind::F32});
  cb.queue(constant(4, 1.0f));
  cb.ask_drain();
  const auto out = cb.run(8);
  // With four mono frames queued the fade shrinks to four steps, (4 - k) / 4, instead of breaking
  // off early in a 384-frame fade.
  EXPECT_EQ(out, (std::vector<float>{1.0f, 0.75f, 0.5f, 0.25f, 0, 0, 0, 0}));
}

TEST(Fill, DrainWhilePausedEmptiesTheQueueSilently) {
  Callback cb({48000, 2, SampleKind::F32});
  cb.queue(constant(1000, 1.0f));
  // Nothing has been run yet, so there is no sound to fade and the queue is dropped unheard.
  cb.state->paused = true;
  cb.ask_drain();
  EXPECT_EQ(cb.run(960), constant(960, 0.0f));
  EXPECT_EQ(cb.state->drain_done, 1u);
  EXPECT_EQ(cb.state->frames_played, 0u);
  EXPECT_EQ(cb.fill.reader.available(), 0u);
  // The fade-in is armed even though no fade-out was played, so the next samples heard will start
  // from 0.
  EXPECT_EQ(cb.fill.fade_left, 384u);
}

// A drain that comes with the pause, before any callback saw the pause,
// fades out what was sounding all the same.
TEST(Fill, ADrainTogetherWithAPauseStillFadesOut) {
  Callback cb({48000, 2, SampleKind::F32});
  cb.queue(constant(4000, 1.0f));
  // This run gets the stream sounding before the pause. Without it the drain would empty the queue
  // silently, as in the test above.
  cb.run(480);
  cb.state->paused = true;
  cb.ask_drain();
  const auto out = cb.run(960);
  for (std::size_t k = 0; k < 384; ++k) ASSERT_EQ(out[2 * k], static_cast<float>(384 - k) / 384.0f) << k;
  EXPECT_EQ(std::vector<float>(out.begin() + 768, out.end()), constant(192, 0.0f));
  EXPECT_EQ(cb.state->drain_done, 1u);
  EXPECT_EQ(cb.fill.reader.available(), 0u);
}

TEST(Fill, TwoRequestsBeforeACallbackAreCarriedOutTogether) {
  Callback cb({48000, 2, SampleKind::F32});
  cb.queue(constant(100, 1.0f));
  cb.ask_drain();
  cb.ask_drain();
  cb.run(960);
  EXPECT_EQ(cb.state->drain_done, 2u);
  EXPECT_EQ(cb.fill.seen_drain, 2u);
  cb.queue(constant(100, 1.0f));
  // A drain would start its fade at factor 1, so a first sample of 0 tells the two apart.
  EXPECT_EQ(cb.run(100)[0], 0.0f);  // the fade-in, not a second drain
  EXPECT_EQ(cb.fill.reader.available(), 0u);
}

TEST(Fill, ConvertsToEachDeviceFormat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> in{1.0f, -1.0f, 0.5f, nan, 2.0f, -2.0f, 1e-9f, -0.99999f};
  // The pointer is never read; it only carries the output type into the lambda.
  auto run = [&](SampleKind kind, auto* sample) {
    using T = std::remove_pointer_t<decltype(sample)>;
    auto [w, r] = make_ring(64);
    w.push(in);
    auto state = std::make_shared<DeviceState>();
    FillState f = make_fill_state(state, std::move(r), {48000, 1, kind});
    std::vector<T> out(in.size());
    StreamCallback callback(std::move(f), kind);
    callback.fill(out.data(), out.size());
    return out;
  };
  // Values are scaled by 32768, clamped and cut toward zero: 1.0 would give 32768 and becomes
  // 32767, and -0.99999 gives -32767.67 and becomes -32767. NaN turns into 0.
  EXPECT_EQ(run(SampleKind::I16, static_cast<std::int16_t*>(nullptr)),
            (std::vector<std::int16_t>{32767, -32768, 16384, 0, 32767, -32768, 0, -32767}));
  // 24-bit samples sit in the low bits of an int32, with a scale of 8388608 and no shift to the
  // top.
  EXPECT_EQ(run(SampleKind::I24, static_cast<std::int32_t*>(nullptr)),
            (std::vector<std::int32_t>{8388607, -8388608, 4194304, 0, 8388607, -8388608, 0, -8388524}));
  // At this scale 1e-9 is no longer lost: 1e-9 * 2147483648 is about 2.1 and gives 2. The lowest
  // value is written as a subtraction because 2147483648 does not fit an int.
  EXPECT_EQ(run(SampleKind::I32, static_cast<std::int32_t*>(nullptr)),
            (std::vector<std::int32_t>{2147483647, -2147483647 - 1, 1073741824, 0, 2147483647, -2147483647 - 1, 2,
                                       -2147462144}));
  const auto f = run(SampleKind::F32, static_cast<float*>(nullptr));
  EXPECT_EQ(f[4], 2.0f);  // not clamped
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_TRUE(std::isnan(f[3]));
}

TEST(Fill, StreamErrorsSetTheStatusOrCountXruns) {
  struct Case {
    StreamErrorKind kind;
    std::uint8_t status;
    std::uint64_t xruns;
  } cases[] = {
      {StreamErrorKind::RouteChanged, 2, 0},
      {StreamErrorKind::DeviceNotAvailable, 1, 0},
      {StreamErrorKind::StreamInvalidated, 1, 0},
      {StreamErrorKind::Xrun, 0, 1},
      {StreamErrorKind::Other, 0, 0},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh state, so a status or count from the one before cannot leak in.
    DeviceState state;
    on_stream_error(state, c.kind);
    EXPECT_EQ(state.status, c.status);
    EXPECT_EQ(state.xruns, c.xruns);
  }
  // A later report overwrites an earlier status.
  DeviceState state;
  on_stream_error(state, StreamErrorKind::RouteChanged);
  on_stream_error(state, StreamErrorKind::DeviceNotAvailable);
  EXPECT_EQ(state.status, 1);
  on_stream_error(state, StreamErrorKind::RouteChanged);
  EXPECT_EQ(state.status, 2);
}

}  // namespace
}  // namespace tavro_core::output
