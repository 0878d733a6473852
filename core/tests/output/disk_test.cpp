#include "output/device.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace tavro_core::output {
namespace {

using namespace std::chrono_literals;

// Playback through SDL's disk driver, which writes exactly what the data
// callback produced to a file, paced at real time.
class DiskDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", capture_.c_str(), 1);
  }

  // Interleaved float samples as the device received them.
  std::vector<float> captured() const {
    const std::string bytes = tavro_test::read_file(capture_);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

  // Waits (boundedly) until the device has played `frames` frames.
  static void wait_played(const DeviceSink& sink, std::uint64_t frames) {
    for (int i = 0; i < 1000 && sink.frames_played() < frames; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(sink.frames_played(), frames);
  }
  // Waits for two more callbacks that find nothing to play.
  static void wait_idle(const DeviceSink& sink) {
    const auto start = sink.xrun_count();
    for (int i = 0; i < 1000 && sink.xrun_count() < start + 2; ++i) std::this_thread::sleep_for(5ms);
  }

  // Writes all of `samples`, as fast as the ring takes them.
  static void write_all(DeviceSink& sink, const std::vector<float>& samples) {
    std::size_t at = 0;
    for (int i = 0; i < 2000 && at < samples.size(); ++i) {
      at += sink.write(std::span<const float>(samples).subspan(at));
      if (at < samples.size()) std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(at, samples.size());
  }

  tavro_test::TempDir dir_;
  std::filesystem::path capture_ = dir_ / "capture.raw";
};

// A stereo tone that is never zero, so silence around it is unambiguous.
std::vector<float> tone(std::size_t frames) {
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const float s = 0.5f + 0.25f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    out[2 * i] = s;
    out[2 * i + 1] = -s;
  }
  return out;
}

// The captured samples that are not silence.
std::vector<float> sound_of(const std::vector<float>& capture) {
  std::vector<float> out;
  for (const float x : capture) {
    if (x != 0.0f) out.push_back(x);
  }
  return out;
}

TEST_F(DiskDevice, PlayedToneComesBackWhole) {
  auto opened = open_device(std::nullopt, 44100, 2, 150);
  ASSERT_TRUE(opened.has_value()) << error_text(opened.error());
  std::optional<DeviceSink> sink(std::move(*opened));
  EXPECT_EQ(sink->format(), (OutputFormat{44100, 2}));
  EXPECT_EQ(sink->config().kind, SampleKind::F32);
  // The whole tone fits the ring: fill it before the device may play.
  sink->set_paused(true);
  const auto samples = tone(4410);
  ASSERT_EQ(sink->write(samples), samples.size());
  sink->set_paused(false);
  wait_played(*sink, 4410);
  wait_idle(*sink);
  EXPECT_EQ(sink->frames_played(), 4410u);
  sink.reset();

  const auto capture = captured();
  const auto first = std::find_if(capture.begin(), capture.end(), [](float x) { return x != 0.0f; });
  ASSERT_NE(first, capture.end());
  const auto at = static_cast<std::size_t>(first - capture.begin());
  EXPECT_EQ(at % 2, 0u) << "the tone starts inside a frame";
  ASSERT_GE(capture.size(), at + samples.size());
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), first));
  EXPECT_TRUE(std::all_of(first + static_cast<std::ptrdiff_t>(samples.size()), capture.end(),
                          [](float x) { return x == 0.0f; }));
}

// The pause fades the tone out over 352 frames (8 ms at 44.1 kHz) and in
// again after the silence; every frame of the tone is played once.
TEST_F(DiskDevice, PauseInsertsSilenceBetweenFadesAndLosesNothing) {
  auto opened = open_device(std::nullopt, 44100, 2, 150);
  ASSERT_TRUE(opened.has_value()) << error_text(opened.error());
  std::optional<DeviceSink> sink(std::move(*opened));
  sink->set_paused(true);
  const auto samples = tone(13230);  // 0.3 s: twice the ring
  const std::size_t first_part = sink->write(samples);
  ASSERT_EQ(first_part, 13230u);
  sink->set_paused(false);
  wait_played(*sink, 2000);
  sink->set_paused(true);
  // A callback already under way may still finish, and the fade-out is
  // played; after that nothing moves.
  std::this_thread::sleep_for(80ms);
  const std::uint64_t paused_at = sink->frames_played();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(sink->frames_played(), paused_at);
  sink->set_paused(false);
  write_all(*sink, std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(first_part), samples.end()));
  wait_played(*sink, 13230);
  wait_idle(*sink);
  sink.reset();

  // Frames of the capture, from the first sound on, around the longest
  // silence inside the tone: it lasts at least as long as the pause was
  // known to hold (150 ms).
  const auto capture = captured();
  const auto first = std::find_if(capture.begin(), capture.end(), [](float x) { return x != 0.0f; });
  const auto last = std::find_if(capture.rbegin(), capture.rend(), [](float x) { return x != 0.0f; }).base();
  ASSERT_LT(first, last);
  std::ptrdiff_t gap_start = 0, gap_end = 0, run = 0;
  for (auto it = first; it != last; ++it) {
    run = *it == 0.0f ? run + 1 : 0;
    if (run > gap_end - gap_start) {
      gap_end = it - first + 1;
      gap_start = gap_end - run;
    }
  }
  EXPECT_GE(gap_end - gap_start, std::ptrdiff_t{44100 * 2 * 15 / 100});
  const std::vector<float> before(first, first + gap_start);
  const std::vector<float> after(first + gap_end, last);
  // The first frame of the fade-in is played at level 0, inside the silence.
  ASSERT_EQ(before.size() + 2 + after.size(), samples.size()) << "a frame lost or played twice";
  const std::size_t fade = 352;
  const std::size_t cut = before.size() / 2;  // tone frames before the silence
  ASSERT_GE(cut, 2000u + fade);
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::size_t f = i / 2;
    const float gain = f + fade < cut ? 1.0f : static_cast<float>(cut - f) / static_cast<float>(fade);
    ASSERT_NEAR(before[i], samples[i] * gain, 1e-6f) << "frame " << f << " before the silence";
  }
  for (std::size_t i = 0; i < after.size(); ++i) {
    const std::size_t f = i / 2 + 1;  // frames since the resume
    const float gain = f >= fade ? 1.0f : static_cast<float>(f) / static_cast<float>(fade);
    ASSERT_NEAR(after[i], samples[before.size() + 2 + i] * gain, 1e-6f) << "frame " << f << " after the silence";
  }
}

TEST_F(DiskDevice, AfterADrainTheNextSoundFadesIn) {
  auto opened = open_device(std::nullopt, 44100, 1, 150);
  ASSERT_TRUE(opened.has_value()) << error_text(opened.error());
  std::optional<DeviceSink> sink(std::move(*opened));
  ASSERT_EQ(sink->format(), (OutputFormat{44100, 1}));
  ASSERT_EQ(sink->write(std::vector<float>(4000, 0.5f)), 4000u);
  wait_played(*sink, 500);
  sink->drain();
  const std::uint64_t before = sink->frames_played();
  ASSERT_EQ(sink->write(std::vector<float>(1000, 0.5f)), 1000u);
  wait_played(*sink, before + 1000);
  wait_idle(*sink);
  sink.reset();

  // The last 1000 sounding frames: a fade from 0 over 352 frames (44.1 kHz),
  // then the level written.
  const auto sound = sound_of(captured());
  ASSERT_GE(sound.size(), 999u);
  const std::vector<float> tail(sound.end() - 999, sound.end());  // frame 0 of the fade is silent
  for (std::size_t k = 1; k < 352; ++k) {
    ASSERT_EQ(tail[k - 1], 0.5f * (static_cast<float>(k) / 352.0f)) << k;
  }
  EXPECT_TRUE(std::all_of(tail.begin() + 351, tail.end(), [](float x) { return x == 0.5f; }));
}

}  // namespace
}  // namespace tavro_core::output
