// The engine on the real output sink over SDL's disk driver, which writes
// exactly what the device callback produced to a file, paced at real time.

#include "engine/handle.h"

#include "engine_fixture.h"
#include "output/device.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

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

// Whether `done` holds within 20 s, looked at every few milliseconds.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

// Where the sound of a stereo capture stops and starts: runs of at least
// 64 frames of digital zeros are silence (a sine passes zero only now and
// then), and the end of the capture counts as silence too.
struct Edges {
  std::vector<std::size_t> stops;   // first silent frame after sound
  std::vector<std::size_t> starts;  // first sounding frame after silence, the first start left out
};

Edges edges_of(const std::vector<float>& played) {
  const std::size_t frames = played.size() / 2;
  const auto silent = [&](std::size_t f) { return played[2 * f] == 0.0f && played[2 * f + 1] == 0.0f; };
  Edges out;
  bool heard = false;
  bool sounding = false;
  for (std::size_t f = 0; f < frames;) {
    if (!silent(f)) {
      if (!sounding && heard) out.starts.push_back(f);
      sounding = heard = true;
      ++f;
      continue;
    }
    std::size_t end = f;
    while (end < frames && silent(end)) ++end;
    if (sounding && (end - f >= 64 || end == frames)) {
      out.stops.push_back(f);
      sounding = false;
    }
    f = end;
  }
  if (sounding) out.stops.push_back(frames);
  return out;
}

// The loudest sample of frames [from, to) of a stereo capture.
float peak_of(const std::vector<float>& played, std::size_t from, std::size_t to) {
  float peak = 0.0f;
  for (std::size_t i = 2 * from; i < 2 * to && i < played.size(); ++i) peak = std::max(peak, std::fabs(played[i]));
  return peak;
}

// Pause, Resume and then Stop (or Clear, a Stop that forgets the tracks)
// while a tone plays: the sound fades out before each silence and fades in
// after the pause, where a cut would leave the wave at any height.
TEST(DiskDevice, PauseResumeAndStopFadeTheToneInsteadOfCuttingIt) {
  const auto tone = decoded(audio("tone441.wav"));
  const std::uint64_t frames = tone.size() / 2;
  const float level = peak_of(tone, 0, frames);
  ASSERT_GT(level, 0.1f);
  for (const bool forget : {false, true}) {
    SCOPED_TRACE(forget ? "clear" : "stop");
    tavro_test::TempDir dir;
    const auto capture = dir / "capture.raw";
    tavro_test::ScopedEnv env;
    env.set("SDL_AUDIODRIVER", "disk");
    env.set("SDL_DISKAUDIOFILE", capture.string());
    {
      auto started = start_engine([&](std::uint32_t rate, std::uint16_t channels)
                                      -> std::expected<std::unique_ptr<output::OutputSink>, output::OutputError> {
        // The whole tone fits the ring and is in it before the device plays,
        // so no underrun can put a silence of its own into the capture.
        auto sink = output::open_device(std::nullopt, rate, channels, 5000);
        if (!sink) return std::unexpected(sink.error());
        return std::make_unique<HeldSink>(std::move(*sink), frames);
      });
      ASSERT_TRUE(started.has_value()) << started.error();
      tavro_test::EventLog log(std::move(started->events));
      const EngineHandle& engine = started->handle;
      const auto position = [&] { return engine.status().position; };
      engine.send(command::Play{audio("tone441.wav")});
      engine.resume();
      ASSERT_TRUE(eventually([&] { return position() > std::chrono::milliseconds(300); }));
      engine.pause();
      ASSERT_TRUE(log.until([](const EngineEvent& e) { return tavro_test::describe(e) == "State(Paused)"; }));
      // A fifth of a second of the pause goes to the capture.
      const std::uintmax_t at_pause = size_of(capture);
      ASSERT_TRUE(eventually([&] { return size_of(capture) >= at_pause + 44100 / 5 * 2 * sizeof(float); }));
      const auto paused_at = position();
      engine.resume();
      ASSERT_TRUE(eventually([&] { return position() > paused_at + std::chrono::milliseconds(300); }));
      engine.send(command::Stop{.forget = forget});
      ASSERT_TRUE(log.until([](const EngineEvent& e) { return tavro_test::describe(e) == "State(Stopped)"; }));
    }
    const std::string bytes = tavro_test::read_file(capture);
    std::vector<float> played(bytes.size() / sizeof(float));
    std::memcpy(played.data(), bytes.data(), played.size() * sizeof(float));
    const Edges edges = edges_of(played);
    ASSERT_EQ(edges.stops.size(), 2u) << "sound stops at the pause and at the stop";
    ASSERT_EQ(edges.starts.size(), 1u) << "and starts again at the resume";
    // A fade of 352 frames leaves its last (first) 16 frames below 5 % of
    // the tone; a cut leaves at least half of it somewhere in them.
    for (const std::size_t stop : edges.stops) {
      EXPECT_LT(peak_of(played, stop - 16, stop), 0.15f * level) << "sound cut at frame " << stop;
    }
    const std::size_t start = edges.starts[0];
    EXPECT_LT(peak_of(played, start, start + 16), 0.15f * level) << "sound cut in at frame " << start;
    EXPECT_GT(peak_of(played, start + 400, start + 500), 0.9f * level) << "and at full level after the fade";
  }
}

}  // namespace
}  // namespace tavro_core::engine
