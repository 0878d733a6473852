/*
 * Opens device sinks on a fake audio layer and drives them by hand. The fake records the
 * configurations it was asked to build, can be told to fail, throw or hang, and lets a test play
 * the device by running the data callback itself. The first tests follow opening, from finding the
 * device to starting a stream; the later ones write samples into the sink's ring and take them out
 * through callbacks, so the expected counts can be exact. The fake's opening behaviour has to be
 * set before the sink is opened. Writes, free space and callback sizes count samples, while played
 * amounts count frames.
 */
#include "output/device.h"

#include "fake_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavro_core::output {
namespace {

using namespace std::chrono_literals;
using tavro_test::FakeLayer;

// Asks for a 150 ms buffer. The 5 s limit is generous, so a test about hanging passes a shorter
// one.
std::expected<DeviceSink, OutputError> open_on(const std::shared_ptr<FakeLayer>& layer, std::uint32_t rate = 44100,
                                               std::uint16_t channels = 2, std::optional<std::string> id = std::nullopt,
                                               std::chrono::milliseconds timeout = 5s) {
  return open_device_on(layer, id, rate, channels, 150, timeout);
}

TEST(OpenDevice, UnknownConfigurationsTryTheFallbacksInOrder) {
  auto layer = std::make_shared<FakeLayer>();
  // Holds the numbers of the build attempts that fail, counted from 0. The layer's ranges stay
  // unset, so the fallback list is used.
  layer->failing_builds = {0};
  auto sink = open_on(layer);
  ASSERT_TRUE(sink.has_value()) << error_text(sink.error());
  ASSERT_EQ(layer->built.size(), 2u);
  EXPECT_EQ(layer->built[0], (DeviceConfig{44100, 2, SampleKind::F32}));
  EXPECT_EQ(layer->built[1], (DeviceConfig{44100, 2, SampleKind::I16}));
  // The sink reports the configuration that was built, not the one tried first.
  EXPECT_EQ(sink->config(), layer->built[1]);
  EXPECT_EQ(sink->format(), (OutputFormat{44100, 2}));
  // The failed build left no stream behind and the second is still in use, so nothing has been
  // destroyed.
  EXPECT_EQ(layer->destroyed, 0);
}

TEST(OpenDevice, KnownRangesGiveTheChosenConfigurationAlone) {
  auto layer = std::make_shared<FakeLayer>();
  // 44100 is not offered, so the nearest rate, 48000, is taken, with F32 preferred to I16. The
  // 8000 Hz range has no known sample kind and takes no part in the choice.
  layer->ranges = std::vector<LayerRange>{
      {48000, 48000, 2, SampleKind::I16}, {48000, 48000, 2, SampleKind::F32}, {8000, 8000, 2, std::nullopt}};
  auto sink = open_on(layer);
  ASSERT_TRUE(sink.has_value());
  EXPECT_EQ(layer->built, (std::vector<DeviceConfig>{{48000, 2, SampleKind::F32}}));
  EXPECT_EQ(sink->format(), (OutputFormat{48000, 2}));
  // The ring holds 150 ms at the device's rate.
  EXPECT_EQ(sink->free_space(), 14400u);
}

TEST(OpenDevice, RangesInFormatsWeDoNotDriveMeanFallbacks) {
  auto layer = std::make_shared<FakeLayer>();
  // With no range in a known sample kind the device is treated as if its ranges were unknown. That
  // differs from a range of a known kind that cannot be used, which is an error without any build.
  layer->ranges = std::vector<LayerRange>{{44100, 48000, 2, std::nullopt}};
  auto sink = open_on(layer, 48000, 2);
  ASSERT_TRUE(sink.has_value());
  EXPECT_EQ(layer->built.front(), (DeviceConfig{48000, 2, SampleKind::F32}));
}

TEST(OpenDevice, Failures) {
  struct Case {
    const char* name;
    std::function<void(FakeLayer&)> set_up;
    std::optional<std::string> id;
    std::string text;
    // Build attempts, failed ones included: four failing builds count 4 here but leave no stream
    // to destroy.
    std::size_t builds;
    int destroyed = 0;  // streams built, then destroyed
  } cases[] = {
      {"no default device", [](FakeLayer& l) { l.has_default = false; }, std::nullopt, "no output device available", 0},
      {"no device with the identifier",
       [](FakeLayer& l) {
         l.listed = std::vector<LayerDevice>{{"Speakers", 0}, {std::nullopt, 1}};
       },
       "Headphones", "output device not found: Headphones", 0},
      {"listing fails", [](FakeLayer& l) { l.listed = std::unexpected(std::string("no bus")); }, "Speakers",
       "audio backend error: no bus", 0},
      {"no configuration can be chosen",
       [](FakeLayer& l) {
         l.ranges = std::vector<LayerRange>{{48000, 44100, 2, SampleKind::F32}};
       },
       std::nullopt, "device has no usable output configuration", 0},
      {"every candidate fails: the last error",
       [](FakeLayer& l) {
         l.failing_builds = {0, 1, 2, 3};
       },
       std::nullopt, "audio backend error: cannot build 3", 4},
      {"starting fails", [](FakeLayer& l) { l.fail_start = true; }, std::nullopt, "audio backend error: cannot start",
       4, 4},
      {"the thread dies", [](FakeLayer& l) { l.throw_in_build = true; }, std::nullopt,
       "audio backend error: audio thread exited during open", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = std::make_shared<FakeLayer>();
    c.set_up(*layer);
    auto sink = open_on(layer, 44100, 2, c.id);
    ASSERT_FALSE(sink.has_value());
    // When several candidates fail, the error of the last one is returned: attempts 0 to 3 end in
    // "cannot build 3". A stream that is built but does not start also moves on to the next
    // candidate, so that case has 4 builds and 4 destroyed streams.
    EXPECT_EQ(error_text(sink.error()), c.text);
    EXPECT_EQ(layer->built.size(), c.builds);
    // Nothing of the attempt is left: every stream built was destroyed.
    EXPECT_EQ(layer->destroyed, c.destroyed);
  }
}

TEST(OpenDevice, FindsTheDeviceByItsExactIdentifier) {
  auto layer = std::make_shared<FakeLayer>();
  // The name must match whole, so "Speakers 2" is passed over, as is the device without a name. Of
  // the two devices called "Speakers" the first one listed, index 2, is used.
  layer->listed = std::vector<LayerDevice>{{std::nullopt, 0}, {"Speakers 2", 1}, {"Speakers", 2}, {"Speakers", 3}};
  auto sink = open_on(layer, 44100, 2, "Speakers");
  ASSERT_TRUE(sink.has_value());
  ASSERT_TRUE(layer->device_used.has_value());
  EXPECT_EQ(layer->device_used->index, 2);
}

TEST(OpenDevice, HungLayerTimesOutAndItsThreadEndsLater) {
  auto layer = std::make_shared<FakeLayer>();
  // Blocks the build until release() is called, so opening can end only through its timeout.
  layer->hold_build = true;
  auto sink = open_on(layer, 44100, 2, std::nullopt, 100ms);
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error().kind, OutputErrorKind::Backend);
  // Once the layer answers, the abandoned thread finds nobody waiting and
  // destroys the stream it built.
  layer->release();
  // The abandoned thread cannot be joined from here, so the test polls for its effect for up to 5
  // s.
  for (int i = 0; i < 500 && layer->destroyed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(layer->destroyed, 1);
}

TEST(DeviceSink, WritesWholeFramesThatFit) {
  auto layer = std::make_shared<FakeLayer>();
  auto sink = open_on(layer, 4000, 2);  // 150 ms is less than 1024 frames: 2048 samples
  ASSERT_TRUE(sink.has_value());
  EXPECT_EQ(sink->free_space(), 2048u);
  // Leaves 10 of the 2048 samples free, so the next write is cut by the frame rule and not by lack
  // of room.
  const std::vector<float> block(2038, 0.5f);
  EXPECT_EQ(sink->write(block), 2038u);
  EXPECT_EQ(sink->free_space(), 10u);
  const std::vector<float> seven(7, 0.5f);
  // Seven samples hold three whole stereo frames, so 6 are taken and the odd one is refused. A
  // single sample is less than a frame and nothing is taken.
  EXPECT_EQ(sink->write(seven), 6u);
  EXPECT_EQ(sink->write(std::vector<float>(1, 0.5f)), 0u);
  EXPECT_EQ(sink->free_space(), 4u);
  // Four samples are left, so a longer block is accepted in part. The caller has to look at the
  // returned count and offer the rest again.
  EXPECT_EQ(sink->write(block), 4u);
  EXPECT_EQ(sink->write(block), 0u);  // full
  EXPECT_EQ(sink->free_space(), 0u);
  // The callback makes room again.
  layer->stream->callback<float>(1000);
  EXPECT_EQ(sink->free_space(), 1000u);
  // The 1000 samples taken are 500 stereo frames.
  EXPECT_EQ(sink->frames_played(), 500u);
}

TEST(DeviceSink, PausedKeepsTheQueueUntilFull) {
  auto layer = std::make_shared<FakeLayer>();
  auto sink = open_on(layer, 4000, 2);
  ASSERT_TRUE(sink.has_value());
  sink->set_paused(true);
  const std::vector<float> block(1500, 0.5f);
  EXPECT_EQ(sink->write(block), 1500u);
  // A paused callback puts out silence and takes nothing from the ring, so the next write finds
  // 2048 - 1500 = 548 samples of room.
  EXPECT_EQ(layer->stream->callback<float>(512), std::vector<float>(512, 0.0f));
  EXPECT_EQ(sink->write(block), 548u);
  EXPECT_EQ(sink->frames_played(), 0u);
  sink->set_paused(false);
  // The queued samples come out at full level at once, with no fade, as nothing had sounded before
  // the pause.
  EXPECT_EQ(layer->stream->callback<float>(512), std::vector<float>(512, 0.5f));
  EXPECT_EQ(sink->frames_played(), 256u);
  // Silence during a pause is not counted as an underrun.
  EXPECT_EQ(sink->xrun_count(), 0u);
}

TEST(DeviceSink, DrainWaitsForTheCallback) {
  auto layer = std::make_shared<FakeLayer>();
  auto sink = open_on(layer, 48000, 2);
  ASSERT_TRUE(sink.has_value());
  ASSERT_EQ(sink->write(std::vector<float>(2000, 1.0f)), 2000u);
  tavro_test::FakeStream* stream = layer->stream;
  // Read by the device thread and set by the test, hence atomic.
  std::atomic<bool> drained{false};
  std::thread device([&] {
    // The device asks for a buffer every few milliseconds until the drain
    // has returned; the first callback after the request carries it out.
    while (!drained) {
      // 960 samples are 480 stereo frames, or 10 ms of sound at 48 kHz.
      stream->callback<float>(960);
      std::this_thread::sleep_for(2ms);
    }
  });
  // Blocks until a callback has carried out the request, which is why the callbacks must run on
  // another thread.
  sink->drain();
  // Has to be set before the join, or the device loop would never end.
  drained = true;
  device.join();
  EXPECT_EQ(sink->free_space(), 14400u);
  // How many callbacks run before the drain request depends on timing, so no exact count is
  // expected.
  EXPECT_GT(sink->frames_played(), 0u);
  // A stream that no longer calls back: drain gives up at its deadline.
  ASSERT_EQ(sink->write(std::vector<float>(100, 1.0f)), 100u);
  sink->drain();
  // Nobody emptied the ring, so the 100 samples are still queued: 14400 - 100.
  EXPECT_EQ(sink->free_space(), 14300u);
}

TEST(DeviceSink, LostOrReroutedStreamsReportAndEndDrainsAtOnce) {
  struct Case {
    StreamErrorKind kind;
    DeviceStatus status;
  } cases[] = {{StreamErrorKind::RouteChanged, DeviceStatus::Rerouted},
               {StreamErrorKind::DeviceNotAvailable, DeviceStatus::Lost},
               {StreamErrorKind::StreamInvalidated, DeviceStatus::Lost},
               {StreamErrorKind::Other, DeviceStatus::Ok}};
  for (const Case& c : cases) {
    auto layer = std::make_shared<FakeLayer>();
    auto sink = open_on(layer);
    ASSERT_TRUE(sink.has_value());
    EXPECT_EQ(sink->status(), DeviceStatus::Ok);
    layer->stream->report(c.kind);
    EXPECT_EQ(sink->status(), c.status);
    // With the status still Ok a drain would wait out its deadline here, because no callback runs.
    if (c.status != DeviceStatus::Ok) {
      ASSERT_EQ(sink->write(std::vector<float>(100, 1.0f)), 100u);
      sink->drain();  // nothing calls back; returns without waiting out the deadline
      // A write is still accepted after the stream is lost, and the drain returns without emptying
      // the ring: 13230 - 100.
      EXPECT_EQ(sink->free_space(), 13130u);
    }
  }
  // Underruns reported by the stream are counted with the short callbacks.
  auto layer = std::make_shared<FakeLayer>();
  auto sink = open_on(layer);
  ASSERT_TRUE(sink.has_value());
  layer->stream->report(StreamErrorKind::Xrun);
  // Finds an empty ring, which adds one underrun to the one just reported.
  layer->stream->callback<float>(64);
  EXPECT_EQ(sink->xrun_count(), 2u);
}

TEST(DeviceSink, DeviceThreadPollsTheStreamForLoss) {
  auto layer = std::make_shared<FakeLayer>();
  // The error is handed over when the stream is polled. The test neither reports it nor runs a
  // callback, so the status can change only through the device thread's polling.
  layer->poll_reports = StreamErrorKind::DeviceNotAvailable;
  auto sink = open_on(layer);
  ASSERT_TRUE(sink.has_value());
  for (int i = 0; i < 500 && sink->status() == DeviceStatus::Ok; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sink->status(), DeviceStatus::Lost);
}

TEST(DeviceSink, DestroyingItEndsTheStreamAndTheThread) {
  auto layer = std::make_shared<FakeLayer>();
  {
    auto sink = open_on(layer);
    ASSERT_TRUE(sink.has_value());
    DeviceSink moved = std::move(*sink);  // the engine keeps it boxed; moving must not end it
    // The moved-from sink is still alive here and is destroyed after the new one; it must not end
    // the stream a second time.
    EXPECT_EQ(layer->destroyed, 0);
  }
  // Checked without waiting, so the sink's destructor must not return before the stream is
  // destroyed.
  EXPECT_EQ(layer->destroyed, 1);
}

TEST(OutputError, DisplayTexts) {
  // Texts are compared whole. The not-found and backend errors append the given detail to a fixed
  // prefix; the other two are constant.
  EXPECT_EQ(error_text(OutputError::no_device()), "no output device available");
  EXPECT_EQ(error_text(OutputError::device_not_found("X")), "output device not found: X");
  EXPECT_EQ(error_text(OutputError::no_usable_config()), "device has no usable output configuration");
  EXPECT_EQ(error_text(OutputError::backend("audio thread exited during open")),
            "audio backend error: audio thread exited during open");
}

}  // namespace
}  // namespace tavro_core::output
