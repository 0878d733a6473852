// The engine on the real output sink over SDL's disk driver, which writes
// exactly what the device callback produced to a file, paced at real time.

#include "engine/handle.h"

#include "engine_fixture.h"
#include "output/device.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tavro_core::engine {
namespace {

using tavro_test::audio;
using tavro_test::decoded;

// The device sink, kept paused until the engine has written `hold_frames`,
// so the whole piece is in the ring before the device plays any of it and
// no underrun can put silence inside the capture.
class HeldSink final : public output::OutputSink {
 public:
  HeldSink(output::DeviceSink sink, std::uint64_t hold_frames) : sink_(std::move(sink)), hold_(hold_frames) {
    sink_.set_paused(true);
  }
  output::OutputFormat format() const override { return sink_.format(); }
  std::size_t write(std::span<const float> samples) override {
    const std::size_t taken = sink_.write(samples);
    written_ += taken / sink_.format().channels;
    release_when_ready();
    return taken;
  }
  std::size_t free_space() override { return sink_.free_space(); }
  void set_paused(bool paused) override {
    wants_paused_ = paused;
    release_when_ready();
  }
  void drain() override { sink_.drain(); }
  std::uint64_t frames_played() const override { return sink_.frames_played(); }
  std::uint64_t xrun_count() const override { return sink_.xrun_count(); }
  output::DeviceStatus status() const override { return sink_.status(); }

 private:
  void release_when_ready() { sink_.set_paused(wants_paused_ || written_ < hold_); }

  output::DeviceSink sink_;
  std::uint64_t hold_;
  std::uint64_t written_ = 0;
  bool wants_paused_ = true;
};

TEST(DiskDevice, GaplessQueueComesOutOfTheDeviceAsTheWholeSweep) {
  tavro_test::TempDir dir;
  const auto capture = dir / "capture.raw";
  tavro_test::ScopedEnv env;
  env.set("SDL_AUDIODRIVER", "disk");
  env.set("SDL_DISKAUDIOFILE", capture.string());
  const auto sweep = decoded(audio("sweep.wav"));
  const std::uint64_t frames = sweep.size() / 2;
  {
    auto started = start_engine([&](std::uint32_t rate, std::uint16_t channels)
                                    -> std::expected<std::unique_ptr<output::OutputSink>, output::OutputError> {
      // A ring of 3 s holds the whole 1 s piece.
      auto sink = output::open_device(std::nullopt, rate, channels, 3000);
      if (!sink) return std::unexpected(sink.error());
      return std::make_unique<HeldSink>(std::move(*sink), frames);
    });
    ASSERT_TRUE(started.has_value()) << started.error();
    tavro_test::EventLog log(std::move(started->events));
    started->handle.send(command::Play{audio("part1.wav")});
    started->handle.send(command::Preload{audio("part2.wav")});
    started->handle.resume();
    ASSERT_TRUE(log.until_a<event::Ended>());
    EXPECT_EQ(log.seen(), (std::vector<std::string>{"Started(part1.wav)", "OutputOpened(44100,2)", "State(Playing)",
                                                    "Advanced(part2.wav)", "Ended"}));
  }
  const std::string bytes = tavro_test::read_file(capture);
  std::vector<float> played(bytes.size() / sizeof(float));
  std::memcpy(played.data(), bytes.data(), played.size() * sizeof(float));
  // What the device must have played: the sweep, whole from its first frame
  // (a fresh stream is not drained, so it does not fade in).
  const std::vector<float>& expected = sweep;
  const auto first = std::find_if(played.begin(), played.end(), [](float x) { return x != 0.0f; });
  ASSERT_NE(first, played.end()) << "nothing was played";
  // The sweep's first samples are near zero: it begins a few frames before
  // the first sample that is not.
  const std::size_t first_frame = static_cast<std::size_t>(first - played.begin()) / 2;
  std::optional<std::size_t> start;
  for (std::size_t f = first_frame >= 8 ? first_frame - 8 : 0; f <= first_frame && !start; ++f) {
    if (f * 2 + expected.size() <= played.size() &&
        std::equal(expected.begin(), expected.end(), played.begin() + static_cast<std::ptrdiff_t>(f * 2))) {
      start = f * 2;
    }
  }
  ASSERT_TRUE(start.has_value()) << "the capture does not hold the sweep frame for frame";
  EXPECT_TRUE(std::all_of(played.begin() + static_cast<std::ptrdiff_t>(*start + expected.size()), played.end(),
                          [](float x) { return x == 0.0f; }))
      << "only silence after the sweep";
}

}  // namespace
}  // namespace tavro_core::engine
